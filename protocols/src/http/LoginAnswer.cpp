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
  return BasicCredentials(login.user, login.password);
}

}  // namespace

Outcome AnswerChallenges(const HttpResponse& response, const HttpLogin& login,
                         std::string_view method, const Url& url, std::string& authorization) {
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
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.hasQuery) target += "?" + url.query;
  const std::string cnonce = RandomHex(16);
  authorization = cnonce.empty()
                      ? ""
                      : DigestAuthorization(*strongest, login, method, target, cnonce, "00000001");
  if (authorization.empty())
    return Failed(OutcomeKind::RefusedByServer, "The server's Digest challenge cannot be answered",
                  response.statusLine, response.status);
  return Succeeded();
}

}  // namespace telwire
