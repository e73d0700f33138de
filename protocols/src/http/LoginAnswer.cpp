#include "http/LoginAnswer.h"

#include <vector>

#include "common/SecretText.h"
#include "http/HttpText.h"
#include "telwire/Digest.h"
#include "telwire/HttpAuthentication.h"

namespace telwire {
namespace {

// How strong a challenge is, 0 when the login cannot answer it.
int Strength(const HttpChallenge& challenge) {
  if (EqualNoCase(challenge.scheme, "Basic")) return 1;
  if (!EqualNoCase(challenge.scheme, "Digest")) return 0;
  std::string algorithm = challenge.Parameter("algorithm");
  if (algorithm.empty() || EqualNoCase(algorithm, "MD5") || EqualNoCase(algorithm, "MD5-sess"))
    return 2;
  if (EqualNoCase(algorithm, "SHA-256") || EqualNoCase(algorithm, "SHA-256-sess")) return 3;
  return 0;
}

std::string BasicAuthorization(const HttpLogin& login) {
  return BasicCredentials(login.user, login.password.text());
}

// The request target a Digest answer covers (RFC 7616 3.4: the digest-uri).
std::string DigestTarget(const Url& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.hasQuery) target += "?" + url.query;
  return target;
}

// A nonce count as RFC 7616 3.4 writes it: eight hexadecimal digits.
std::string NonceCount(unsigned long count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0 && count != 0; --i, count >>= 4) text[i] = kDigits[count & 0xf];
  return text;
}

// Where a kept challenge serves: the origin, and the user (NUL cannot occur in either).
std::string OriginAndUser(const Url& url, const HttpLogin& login) {
  const Port port = url.port.value_or(url.scheme == "https" ? 443 : 80);
  return url.scheme + "://" + url.host + ":" + std::to_string(port) + '\0' + login.user;
}

}  // namespace

Outcome AnswerChallenges(const HttpResponse& response, const HttpLogin& login,
                         std::string_view method, const Url& url, std::string& authorization,
                         HttpChallenge* digest) {
  std::vector<HttpChallenge> challenges;
  for (const std::string& line : response.fields) {
    std::string_view name, value;
    if (!FieldParts(line, name, value) || !EqualNoCase(name, "WWW-Authenticate")) continue;
    for (HttpChallenge& challenge : ParseChallenges(value))
      challenges.push_back(std::move(challenge));
  }
  const HttpChallenge* strongest = nullptr;
  for (const HttpChallenge& challenge : challenges)
    if (Strength(challenge) > (strongest ? Strength(*strongest) : 0)) strongest = &challenge;
  if (!strongest)
    return Failed(OutcomeKind::RefusedByServer,
                  "The server answered 401 and asks for no login of Basic or Digest",
                  response.statusLine, response.status);
  if (Strength(*strongest) == 1) {
    // RFC 7617 4: Basic sends the password itself.
    if (url.scheme != "https" && !login.basicInTheClear)
      return Failed(OutcomeKind::NoSecureConnection,
                    "The server asks for a Basic login, which would send the password in the "
                    "clear over http; it goes only over https unless allowed",
                    response.statusLine, response.status);
    authorization = BasicAuthorization(login);
    return Succeeded();
  }
  const std::string cnonce = RandomHex(16);
  authorization = cnonce.empty() ? ""
                                 : DigestAuthorization(*strongest, login, method, DigestTarget(url),
                                                       cnonce, NonceCount(1));
  if (authorization.empty())
    return Failed(OutcomeKind::RefusedByServer, "The server's Digest challenge cannot be answered",
                  response.statusLine, response.status);
  if (digest != nullptr) *digest = *strongest;
  return Succeeded();
}

std::string KeptChallenges::AnswerAhead(const HttpLogin& login, std::string_view method,
                                        const Url& url) {
  HttpChallenge challenge;
  unsigned long count = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto kept = kept_.find(OriginAndUser(url, login));
    if (kept == kept_.end()) return "";
    challenge = kept->second.challenge;
    count = ++kept->second.count;
  }
  const std::string cnonce = RandomHex(16);
  if (cnonce.empty()) return "";
  return DigestAuthorization(challenge, login, method, DigestTarget(url), cnonce,
                             NonceCount(count));
}

void KeptChallenges::Keep(const HttpChallenge& challenge, const HttpLogin& login, const Url& url) {
  const std::lock_guard lock(mutex_);
  kept_[OriginAndUser(url, login)] = Kept{challenge, 1};
}

}  // namespace telwire
