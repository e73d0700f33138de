#pragma once
// The server fields of the SMTP, FTP and POP3 tabs: a host name or address as typed, or a URL
// of the protocol's plain or secure form ("smtps://user@host") naming the host and a user.

#include <string>

namespace telwire {

struct ServerField {
  bool secure = false;  ///< the field held a URL of the secure scheme
  std::string user;     ///< the user named in a URL; empty when none is
  std::string host;     ///< the host to connect to, an IPv6 address without its brackets
};

/// True when the text, blanks typed before it aside, begins with the scheme and "://", the
/// scheme in either case (RFC 3986 3.1: "HTTPS://" is "https://").
bool NamesScheme(const std::string& text, const std::string& scheme);

/// Reads a field for the plain scheme and its secure form ("smtp" and "smtps"). A text that
/// begins with neither and "://" (in either case, RFC 3986 3.1; blanks before it aside) is a
/// host, kept exactly as typed; a URL is read by the library's URL parser. Raises Exception, saying
/// why, for a URL that is not one, that names a port (the tabs connect on the protocol's own) or
/// that holds a password (it is asked for, never written in a field).
ServerField ReadServerField(const std::string& text, const std::string& plainScheme,
                            const std::string& secureScheme);

}  // namespace telwire
