#include "telwire/PopSock.h"

#include <cstddef>

#include "pop3/PopLogin.h"
#include "pop3/PopMessage.h"
#include "telwire/CommandDialogue.h"

namespace telwire {
namespace {

constexpr Port kPopPort = 110;
constexpr Port kPop3sPort = 995;
using pop3::kPositive;
// A retrieved message larger than this is cut off: the text is held whole in memory.
constexpr std::size_t kMessageLimit = std::size_t{256} * 1024 * 1024;
constexpr const char* kNotReached = "The POP3 server could not be reached";

// The POP3 client's one dialogue, for the whole run. Its connect and QUIT are the window's own
// (the return codes, QUIT not judged); the steps between are the engine's.
CommandDialogue server{ReplyRule::SingleLine};

// Ends the retrieval as a broken connection would, saying why.
void CutOffTooMuch() {
  LimitInput(server.input, 0);
  server.lastReply = kTooMuchReply;
}

// The message read line by line through the text channel: the window's text is made of the
// channel's lines, each followed by CR LF however the server ended it, where the face gives
// the bytes as they crossed; so the reading stays here, and the end and the unstuffing are
// the engine's. The text so far when the input ends first, which cut tells. The cap (the text
// is held whole) counts the text kept and, apart, every byte taken from the wire.
std::string CollectMessage(bool& cut) {
  SocketTextStream& input = server.input;
  const std::int64_t start = BytesTaken(input);
  pop3::MessageLines lines;
  std::string text, line;
  cut = false;
  for (;;) {
    if (InputExhausted(input)) {
      cut = true;
      break;
    }
    // One byte more than the text's room left: a stuffed dot, or the final "." of a text that
    // fits.
    if (!ReceiveCappedLine(input, start, kMessageLimit, line, kMessageLimit - text.size() + 1)) {
      server.lastReply = kTooMuchReply;  // the input is cut off
      break;
    }
    const std::size_t before = text.size();
    if (lines.TakeLine(line, text)) break;
    if (text.size() > kMessageLimit) {
      text.resize(before);
      CutOffTooMuch();
      break;
    }
  }
  NoteConnectionFailure(server);  // a message cut off by a failure says so
  return text;
}

// Logs in once connected; a refusal closes the connection, as a refused greeting does.
SocketHandle LogIn(SocketHandle socket, const std::string& user, const std::string& password) {
  if (socket <= 0) return socket;
  if (pop3::LogInWithUserPass(server, user, password)) return socket;
  GracefulClose(socket);
  return kLoginRefused;
}

// Nothing is sent for a user name or password that would add commands of its own.
bool RefuseCredentials(const std::string& user, const std::string& password) {
  const Outcome check = pop3::CheckCredentials(user, password);
  if (!check) server.lastReply = check.message;
  return !check;
}

}  // namespace

SocketHandle PopConnect(const std::string& host, const std::string& user,
                        const std::string& password) {
  if (RefuseCredentials(user, password)) return kLoginRefused;
  return LogIn(
      ConnectDialogue(server, host,
                      {.port = kPopPort, .greetingCode = kPositive, .notReached = kNotReached}),
      user, password);
}

SocketHandle PopConnectSecure(const std::string& host, const std::string& user,
                              const std::string& password, PopSecurity security,
                              const TlsOptions& tls) {
  if (RefuseCredentials(user, password)) return kLoginRefused;
  const bool implicit = security == PopSecurity::kImplicitTls;
  return LogIn(ConnectDialogue(server, host,
                               {.port = implicit ? kPop3sPort : kPopPort,
                                .greetingCode = kPositive,
                                .tls = implicit ? Security::Implicit : Security::Upgrade,
                                .upgrade = {pop3::kStls, kPositive},
                                .notReached = kNotReached},
                               tls),
               user, password);
}

std::int32_t PopMessageCount() {
  std::int32_t count = -1;
  pop3::AskMessageCount(server, count);
  return count;
}

std::string PopRetrieve(std::int32_t number) {
  if (!pop3::StartRetrieval(server, "RETR " + std::to_string(number), "the message")) return "";
  bool cut;
  std::string text = CollectMessage(cut);
  pop3::EndRetrieval(server, cut, static_cast<std::int64_t>(text.size()));
  // Over TLS the end of a message is its final "." within the protected stream; a message
  // without it was cut, and is never given as if it were whole. In the clear the window is
  // given what came, as it always was.
  const SocketHandle socket = server.input.handle;
  const std::string failure = TlsFailure(socket);
  if (cut && (IsSecure(socket) || !failure.empty())) {
    server.lastReply = failure.empty() ? "The message ended before its final \".\"" : failure;
    return "";
  }
  return text;
}

void PopQuit() { EndDialogue(server, "QUIT"); }

std::string PopLastReply() { return LastReply(server); }

std::int64_t PopAnnouncedOctets(const std::string& reply) { return pop3::AnnouncedOctets(reply); }

std::int32_t TakeMessageCount(const std::string& reply) { return pop3::MessageCount(reply); }

}  // namespace telwire
