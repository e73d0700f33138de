#pragma once
// URLs as RFC 3986 writes them, read strictly so that the host reached is the one a resolver and
// a person would read from the text, and so that nothing in them can add a line to a request.

#include <optional>
#include <string>
#include <string_view>

#include "telwire/Export.h"
#include "telwire/Outcome.h"

namespace telwire {

/// What a URL's host is (RFC 3986 3.2.2).
enum class HostKind : std::uint8_t {
  Name,  ///< a registered name, looked up
  IPv4,  ///< exactly four decimal parts of 0 to 255, without leading zeros
  IPv6,  ///< an IPv6 address, written in brackets
};

/// A URL taken apart (RFC 3986 3): `scheme://userinfo@host:port/path?query#fragment`.
struct TELWIRE_API Url {
  /// The scheme in lower case ("http").
  std::string scheme;
  /// The user info's name and password, percent-decoded; hasPassword when a ":" was written.
  std::string user;
  std::string password;
  bool hasUserInfo = false;
  bool hasPassword = false;
  /// The host: a registered name percent-decoded and in lower case, an IPv4 address as written,
  /// or an IPv6 address without its brackets.
  std::string host;
  HostKind hostKind = HostKind::Name;
  /// The port when one was written (an empty port after ":" counts as none).
  std::optional<Port> port;
  /// The path as written, percent-encoding kept ("" when the URL has none).
  std::string path;
  /// The query without its "?" and the fragment without its "#", as written.
  std::string query;
  bool hasQuery = false;
  std::string fragment;
  bool hasFragment = false;
};

/// Reads an absolute URL with an authority ("scheme://host..."). BadInput, saying why, when the
/// text is not one: no scheme or "//", a character RFC 3986 does not allow where it stands, a
/// bad percent-escape, CR, LF or NUL anywhere once decoded, an empty host, a name over 253
/// characters (RFC 1035 2.3.4), a name ending in a number that is not exactly four decimal
/// parts ("127.1", "0x7f.0.0.1", "010.0.0.1": resolvers read those as addresses of their own),
/// an IPv6 address that is not one, a zone or a future address form, or a port that is not 1
/// to 65535.
TELWIRE_API Outcome ParseUrl(std::string_view text, Url& url);

/// The reference resolved against the base as RFC 3986 5.2 says (a Location field, say): an
/// absolute URL taken as it is, else a network-path, absolute-path, relative-path or query-only
/// reference merged with the base, dot segments removed. BadInput as ParseUrl when the result
/// is no URL.
TELWIRE_API Outcome ResolveReference(const Url& base, std::string_view reference, Url& target);

/// The URL written out again: scheme, user info (re-encoded), host (an IPv6 one in brackets),
/// a port only when one was given, path, query and fragment.
TELWIRE_API std::string UrlText(const Url& url);

/// The host as it stands in a URL or a Host field: an IPv6 address in brackets, else as it is.
TELWIRE_API std::string HostInUrlForm(const Url& url);

/// The server address a URL names, for schemes the face knows: http, https, ftp, ftps, smtp,
/// smtps, pop3, pop3s (an "s" is implicit TLS, but for ftps: explicit FTPS, AUTH TLS on the
/// control port, as the program and the window read it); the URL's port, else the service's
/// usual one.
/// BadInput for any other scheme.
TELWIRE_API Outcome ServerAddressOf(const Url& url, ServerAddress& address);

}  // namespace telwire
