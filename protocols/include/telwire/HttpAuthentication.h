#pragma once
// Logging in to an HTTP server: a 401's challenges (RFC 9110 11.6.1) answered with Basic
// (RFC 7617) or Digest (RFC 7616: SHA-256 or MD5, qop=auth), the strongest the server offers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telwire/Export.h"
#include "telwire/SecretString.h"

namespace telwire {

/// The credentials of HttpRequest::login, offered only once the server asks (a 401), and only
/// to the origin of the request's URL: a redirect to another origin drops them.
struct TELWIRE_API HttpLogin {
  /// Empty: no login.
  std::string user;
  SecretString password;  // wiped when it goes
  /// Basic sends the password itself: over plain http only when this is set. Digest sends only
  /// a hash of it and goes either way.
  bool basicInTheClear = false;
};

/// One challenge of a WWW-Authenticate or Proxy-Authenticate field: its scheme (as sent) and
/// its auth-params (names in lower case, quoted strings unquoted), or its token68.
struct TELWIRE_API HttpChallenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::string token68;
  /// The parameter's value, "" when it has none.
  std::string Parameter(std::string_view name) const;
};

/// The challenges of a field's value, in order: a list of them, each a scheme followed by a
/// token68 or by comma-separated name=value parameters whose values may be quoted strings (RFC
/// 9110 11.6.1, 5.6.4). Reading stops at the first part that is none of these; what came before
/// it is kept.
TELWIRE_API std::vector<HttpChallenge> ParseChallenges(std::string_view value);

/// The value of an Authorization field answering a Digest challenge for the request's method and
/// target (RFC 7616 3.4), with the given client nonce and nonce count ("00000001"); empty when
/// the challenge's algorithm is none of MD5, MD5-sess, SHA-256 and SHA-256-sess, or its qop
/// offers no "auth" while it names some, or a part
/// of it holds a line break or a NUL.
TELWIRE_API std::string DigestAuthorization(const HttpChallenge& challenge, const HttpLogin& login,
                                            std::string_view method, std::string_view target,
                                            std::string_view cnonce, std::string_view count);

}  // namespace telwire
