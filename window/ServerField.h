#pragma once
// The server fields of the SMTP, FTP and POP3 tabs: a host name or address as typed, or a URL
// of the protocol's plain or secure form ("smtps://user@host") naming the host and a user.

#include <string>

namespace telwire {

struct ServerField {
  bool url = false;     ///< the field held a URL of one of the tab's schemes
  bool secure = false;  ///< its scheme is the secure one
  std::string user;     ///< the user before "@"; empty when none is named
  std::string host;     ///< the host to connect to, an IPv6 address without its brackets
};

/// Reads a field for the plain scheme and its secure form ("smtp" and "smtps"), either case
/// (RFC 3986 3.1). A text beginning with neither is a host, kept exactly as typed. In a URL the
/// user is what stands before the last "@" (RFC 3986 3.2.1), the host what follows it up to
/// the first "/"; brackets around an IPv6 address are dropped (RFC 3986 3.2.2).
ServerField ReadServerField(const std::string& text, const std::string& plainScheme,
                            const std::string& secureScheme);

}  // namespace telwire
