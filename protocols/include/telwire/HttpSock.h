#pragma once
// The HTTP/1.0 page fetch: FetchPage and FetchSecurePage, over the HTTP engine that also
// carries HttpTransfer (its connect, request, reading of the answer and framing of the body);
// the page comes back whole.

#include <cstddef>
#include <string>

#include "telwire/Export.h"
#include "telwire/Tls.h"

namespace telwire {

/// Caps on what a server may send, counting every byte taken (line ends too): past either, the
/// fetch ends as on a broken connection, keeping what came before the line that crossed it.
inline constexpr std::size_t kResponseHeaderLimit = 1024 * 1024;
inline constexpr std::size_t kPageLimit = 256 * 1024 * 1024;

/// The caps in force; tests lower them.
struct TELWIRE_API ResponseLimits {
  std::size_t header = kResponseHeaderLimit;
  std::size_t page = kPageLimit;
};
TELWIRE_API ResponseLimits& HttpResponseLimits();

/// Fetches path from host with an HTTP/1.0 GET on port 80. An IPv6 literal host, with or
/// without brackets ("[::1]", "::1"), is connected to without them and named within them in
/// the Host line; any other host goes into the Host line as it is.
/// header: in, one extra request line to send (empty for none); out, the response's status and
/// header lines run together without their line ends. body: the body lines run together.
/// The body of a 1xx, 204 or 304 answer is empty; otherwise it ends after a Content-Length
/// that is digits only and agrees with any other, else at the server's close. The response is
/// bounded by the low-speed limit (SocketTimeLimits). When no connection can be made, or host,
/// path or header holds CR, LF or NUL, nothing is sent, body is empty and header keeps its
/// input value. No HEAD request is ever made. Nothing is raised.
TELWIRE_API void FetchPage(const std::string& host, const std::string& path, std::string& header,
                           std::string& body);

/// FetchPage over TLS on port 443 (RFC 2818), verified (see Tls.h): the same request, header
/// and body. True when the page came whole; false when no connection or no verified TLS could
/// be had (nothing is sent then, and header keeps its input value), or when the page was cut
/// (the stream ended without close_notify, or before its Content-Length) or crossed a cap.
/// HttpLastFailure() says why.
TELWIRE_API bool FetchSecurePage(const std::string& host, const std::string& path,
                                 std::string& header, std::string& body,
                                 const TlsOptions& tls = {});
/// Why the calling thread's last FetchSecurePage failed, in one line; empty when it succeeded.
/// Each thread has its own.
TELWIRE_API std::string HttpLastFailure();

}  // namespace telwire
