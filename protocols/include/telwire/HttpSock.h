#pragma once
// HTTP/1.0 page fetch over the text channel.

#include <cstddef>
#include <string>

#include "telwire/Tls.h"

namespace telwire {

/// Caps on what a server may send: past either, the fetch ends as on a broken connection,
/// keeping what came before the line that crossed it.
inline constexpr std::size_t kResponseHeaderLimit = 1024 * 1024;
inline constexpr std::size_t kPageLimit = 256 * 1024 * 1024;

/// Fetches path from host with an HTTP/1.0 GET on port 80.
/// header: in, one extra request line to send (empty for none); out, the response's status and
/// header lines run together without their line ends. body: the body lines run together.
/// When no connection can be made, or host or path holds CR or LF, nothing is sent, body is
/// empty and header keeps its input value. Nothing is raised.
void FetchPage(const std::string& host, const std::string& path, std::string& header,
               std::string& body);

/// FetchPage over TLS on port 443 (RFC 2818), verified (see Tls.h): the same request, header
/// and body. True when the page came whole; false when no connection or no verified TLS could
/// be had (nothing is sent then, and header keeps its input value), or when the page was cut
/// (the stream ended without close_notify, or before its Content-Length) or crossed a cap.
/// HttpLastFailure() says why.
bool FetchSecurePage(const std::string& host, const std::string& path, std::string& header,
                     std::string& body, const TlsOptions& tls = {});
/// Why the last FetchSecurePage failed, in one line; empty when it succeeded.
std::string HttpLastFailure();

}  // namespace telwire
