#include "smtp/SmtpAuth.h"

#include <string_view>

#include "common/SecretText.h"
#include "smtp/SmtpHello.h"

namespace telwire::smtp {
namespace {

constexpr const char* kWhat = "the credentials";

// RFC 4616, the initial response on the command (RFC 4954 4).
Outcome LogInPlain(CommandDialogue& server, const std::string& user, const std::string& password) {
  SecretText plain, command;
  PlainCredentials(plain, user, password);
  EncodedCommand(command, "AUTH PLAIN ", plain.text);
  return SecretCommand(server, command.text, "AUTH PLAIN ****", kPositiveCompletion, kWhat);
}

// AUTH LOGIN: the user and the password, each after the server's 334.
Outcome LogInStepByStep(CommandDialogue& server, const std::string& user,
                        const std::string& password) {
  Outcome step = Command(server, "AUTH LOGIN", kPositiveIntermediate, kWhat);
  if (step) {
    SecretText encoded;
    EncodedCommand(encoded, "", user);
    step = SecretCommand(server, encoded.text, "****", kPositiveIntermediate, kWhat);
  }
  if (step) {
    SecretText encoded;
    EncodedCommand(encoded, "", password);
    step = SecretCommand(server, encoded.text, "****", kPositiveCompletion, kWhat);
  }
  return step;
}

// AUTH XOAUTH2: "user=", the user, "auth=Bearer " and the token, each ended by ^A, and one
// more ^A. A refused token is answered by a 334 with the error's details, to which the client
// sends an empty line, and then the refusal.
Outcome LogInWithToken(CommandDialogue& server, const std::string& user, const std::string& token) {
  SecretText response, command;
  constexpr std::string_view kUser = "user=",
                             kBearer =
                                 "\x01"
                                 "auth=Bearer ",
                             kEnd = "\x01\x01";
  response.text.reserve(kUser.size() + user.size() + kBearer.size() + token.size() + kEnd.size());
  response.text.append(kUser).append(user).append(kBearer).append(token).append(kEnd);
  EncodedCommand(command, "AUTH XOAUTH2 ", response.text);
  Outcome step =
      SecretCommand(server, command.text, "AUTH XOAUTH2 ****", kPositiveCompletion, kWhat);
  if (step.kind == OutcomeKind::RefusedByServer && step.replyCode == 334)
    step = Command(server, "", kPositiveCompletion, kWhat);
  return step;
}

}  // namespace

Outcome ChooseLogin(const CommandDialogue& server, const std::vector<std::string>& offers,
                    SmtpLogin asked, SmtpLogin& way) {
  if (!IsSecure(server.output.handle))
    return Failed(OutcomeKind::NoSecureConnection, "Credentials go only over TLS");
  static const struct {
    SmtpLogin way;
    const char* name;
  } kWays[] = {
      {SmtpLogin::Plain, "PLAIN"}, {SmtpLogin::Login, "LOGIN"}, {SmtpLogin::XOAuth2, "XOAUTH2"}};
  for (const auto& each : kWays) {
    if (asked != SmtpLogin::Strongest && asked != each.way) continue;
    if (asked == SmtpLogin::Strongest && each.way == SmtpLogin::XOAuth2) continue;
    if (Offers(offers, "AUTH", each.name)) {
      way = each.way;
      return Succeeded();
    }
    if (asked != SmtpLogin::Strongest)
      return Failed(OutcomeKind::RefusedByServer,
                    std::string("The server does not offer AUTH ") + each.name);
  }
  return Failed(OutcomeKind::RefusedByServer,
                "The server offers neither AUTH PLAIN nor AUTH LOGIN");
}

Outcome LogIn(CommandDialogue& server, SmtpLogin way, const std::string& user,
              const std::string& password) {
  switch (way) {
    case SmtpLogin::Login: return LogInStepByStep(server, user, password);
    case SmtpLogin::XOAuth2: return LogInWithToken(server, user, password);
    case SmtpLogin::Plain:
    case SmtpLogin::Strongest: break;
  }
  return LogInPlain(server, user, password);
}

Outcome Authenticate(CommandDialogue& server, const std::vector<std::string>& offers,
                     SmtpLogin asked, const std::string& user, const std::string& password) {
  SmtpLogin way = SmtpLogin::Strongest;
  if (Outcome chosen = ChooseLogin(server, offers, asked, way); !chosen) return chosen;
  return LogIn(server, way, user, password);
}

}  // namespace telwire::smtp
