#include "pop3/PopLogin.h"

#include "common/SecretText.h"
#include "pop3/PopListing.h"
#include "pop3/PopMessage.h"

namespace telwire::pop3 {
namespace {

constexpr const char* kCredentials = "the credentials";

}  // namespace

Outcome CheckCredentials(const std::string& user, const std::string& password) {
  Outcome check = CheckLineField(user, "user name");
  if (check) check = CheckLineField(password, "password");
  return check;
}

Outcome LogInWithUserPass(CommandDialogue& server, const std::string& user,
                          const std::string& password) {
  Outcome step = Command(server, "USER " + user, kPositive, "the user name");
  if (!step) return step;
  const SecretText pass("PASS ", password);
  return SecretCommand(server, pass.text, "PASS ****", kPositive, "the password");
}

Outcome AsksForSaslPlain(CommandDialogue& server, const ListingLimits& limits, bool& offered) {
  offered = false;
  Outcome capa = Command(server, "CAPA", kPositive, "CAPA");
  if (capa.kind == OutcomeKind::RefusedByServer) return Succeeded();
  if (!capa) return capa;
  // Each line is judged as it comes: nothing of a list however long is held.
  const ListingEnd end = ReadListing(server, limits, [&](const std::string& line) {
    offered = offered || OffersSasl({line}, "PLAIN");
  });
  if (end != ListingEnd::Whole) {
    offered = false;
    return ListingOutcome(server, limits, end, true, "CAPA");
  }
  return Succeeded();
}

Outcome LogInWithSaslPlain(CommandDialogue& server, const std::string& user,
                           const std::string& password) {
  constexpr std::size_t kLongestCommand = 255;
  // Every text that holds the password or its encoding is wiped once sent.
  SecretText plain, command;
  PlainCredentials(plain, user, password);
  EncodedCommand(command, "AUTH PLAIN ", plain.text);
  if (command.text.size() + 2 <= kLongestCommand)
    return SecretCommand(server, command.text, "AUTH PLAIN ****", kPositive, kCredentials);
  Outcome step = Command(server, "AUTH PLAIN", kPositive, kCredentials);
  if (!step) return step;
  SecretText answer;
  EncodedCommand(answer, "", plain.text);
  return SecretCommand(server, answer.text, "****", kPositive, kCredentials);
}

}  // namespace telwire::pop3
