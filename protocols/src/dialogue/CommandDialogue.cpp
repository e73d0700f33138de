#include "telwire/CommandDialogue.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "telwire/AsciiText.h"
#include "telwire/Conversion.h"

namespace telwire {
namespace {

// One line of the reply that began when the stream had taken `start` bytes: false, with the
// input cut off, past the line cap or the reply cap, which count every byte taken (line ends
// and dropped CRs too).
bool ReceiveReplyLine(CommandDialogue& dialogue, std::int64_t start, std::string& line) {
  return ReceiveCappedLine(dialogue.input, start, kReplyLimit, line, kReplyLineLimit);
}

// What the last reply says of the dialogue's failed connection, a time-out naming the limit
// the reply had.
bool NoteFailure(CommandDialogue& dialogue, std::chrono::milliseconds limit) {
  const ConnectionFailure failure = HowConnectionFailed(dialogue.output.handle);
  if (failure == ConnectionFailure::None) return false;
  // A TLS connection says how its TLS failed (a cut, a broken record), which says more.
  const std::string tls = TlsFailure(dialogue.output.handle);
  const std::string stall = SendStallText(dialogue.output.handle);
  if (!tls.empty()) {
    dialogue.lastReply = tls;
  } else if (!stall.empty()) {
    dialogue.lastReply = stall;
  } else {
    dialogue.lastReply = ConnectionFailureText(failure, limit);
  }
  return true;
}

// A reply the connection's failure ended is no reply, however much of it came: the last reply
// says what happened instead. A real empty line, or a whole line before the failure, stays.
bool CutOffByFailure(CommandDialogue& dialogue, std::chrono::milliseconds limit) {
  if (HowConnectionFailed(dialogue.output.handle) == ConnectionFailure::None) return false;
  if (!InputExhausted(dialogue.input)) return false;
  return NoteFailure(dialogue, limit);
}

// How a connection's failure ended a reply.
ReplyEnd EndOfFailure(SocketHandle socket) {
  return HowConnectionFailed(socket) == ConnectionFailure::Broken ? ReplyEnd::Cut
                                                                  : ReplyEnd::TimedOut;
}

// Ends a secure connect that did not get TLS: the reason stays as the last reply.
SocketHandle RefuseWithoutTls(CommandDialogue& dialogue, SocketHandle socket,
                              const std::string& reason) {
  if (!reason.empty()) dialogue.lastReply = reason;
  dialogue.open = false;
  GracefulClose(socket);
  return kTlsRefused;
}

// Ends a connect whose server did not go along, the socket closed and the streams left bound
// to it.
SocketHandle Refuse(CommandDialogue& dialogue, SocketHandle socket, SocketHandle result) {
  dialogue.open = false;
  GracefulClose(socket);
  return result;
}

// The opening both faces' connects run: the connection, TLS from the first byte when the
// address asks for it, the streams bound, the greeting within its limit. Gives the socket once
// greeted, else the connect's own result (nothing bound, the last reply untouched),
// kTlsRefused (the last reply saying why) or kGreetingRefused; the outcome says the same in
// the face's terms. The connection is closed on every failure.
SocketHandle OpenAndGreet(CommandDialogue& dialogue, const ServerAddress& address,
                          const TlsOptions& tls, char greetingCode, std::chrono::milliseconds limit,
                          Outcome& outcome) {
  const SocketHandle socket = OpenTcpConnection(address.host, address.port);
  if (socket <= 0) {
    outcome = ConnectOutcome(address);
    return socket;
  }
  if (address.security == Security::Implicit && !StartTls(socket, address.host, tls)) {
    outcome = TlsOutcome(socket);
    return RefuseWithoutTls(dialogue, socket, TlsFailure(socket));
  }
  AttachTextChannel(socket, dialogue.input, dialogue.output);
  // Replies and retrieved messages are octets (RFC 1939 3): 0x1A is no end mark in them.
  TakeEndMarkAsData(dialogue.input);
  dialogue.open = true;
  outcome = ExpectReply(dialogue, greetingCode, "the connection", limit);
  if (!outcome) return Refuse(dialogue, socket, kGreetingRefused);
  return socket;
}

// A reply judged by the first character of its last line.
Outcome Judge(CommandDialogue& server, ReplyEnd end, char code, std::string_view what) {
  if (end != ReplyEnd::Whole) return NoReplyOutcome(server, what, end);
  const std::string& line = server.lastReply;
  if (line.empty() || line[0] != code)
    return Failed(OutcomeKind::RefusedByServer, "The server refused " + std::string(what), line,
                  ReplyNumber(line));
  return Succeeded(line, ReplyNumber(line));
}

// Ends the connection with the command (QUIT), its reply judged by the code, and closes the
// output stream whoever owns the socket. A failed connection is not waited on.
Outcome CloseDialogue(CommandDialogue& dialogue, const std::string& command, char code) {
  Outcome outcome = Succeeded();
  if (HowConnectionFailed(dialogue.output.handle) != ConnectionFailure::None) {
    outcome = NoReplyOutcome(dialogue, command);
  } else {
    outcome = Command(dialogue, command, code, command);
    // The reply to QUIT ends the exchange: a server that keeps the connection open after the
    // client's close is not waited for.
    MarkExchangeComplete(dialogue.output.handle);
  }
  dialogue.open = false;
  CloseStream(dialogue.output);
  return outcome;
}

}  // namespace

CommandDialogue::~CommandDialogue() { DropServerDialogue(*this); }

ReplyEnd ReceiveReply(CommandDialogue& dialogue, std::chrono::milliseconds limit,
                      std::vector<std::string>* lines) {
  if (lines) lines->clear();
  // The whole reply, every line of it, must come within the limit from now.
  StartReplyDeadline(dialogue.input, limit);
  const std::int64_t start = BytesTaken(dialogue.input);
  std::string line, firstLine;
  std::size_t count = 0;
  bool took = false;  // the last line read took bytes: a real line, not the end of input
  for (bool first = true;; first = false) {
    const std::int64_t before = BytesTaken(dialogue.input);
    if (!ReceiveReplyLine(dialogue, start, line)) {
      // Too much for one reply: it ended as a broken connection ends it.
      dialogue.lastReply = kTooMuchReply;
      if (lines) lines->clear();
      return ReplyEnd::TooLong;
    }
    took = BytesTaken(dialogue.input) > before;
    if (lines && !line.empty()) lines->push_back(line);
    ++count;
    if (first) firstLine = line.substr(0, kReplyCodeLength + 1);
    // An empty line inside a multi-line reply may be text of the reply, or the end of input.
    if (EndsReply(dialogue.rule, firstLine, line) ||
        (line.empty() && InputExhausted(dialogue.input)))
      break;
  }
  if (CutOffByFailure(dialogue, limit)) {
    if (lines) lines->clear();
    return EndOfFailure(dialogue.output.handle);
  }
  dialogue.lastReply = line;
  if (line.empty() && !took) {
    // The server closed before the reply's last line.
    if (lines) lines->clear();
    return ReplyEnd::Cut;
  }
  if (count > 1)
    TraceNoteOf(TraceNote::ReplyEnded, dialogue.input.handle, line,
                static_cast<std::int64_t>(dialogue.rule));
  return ReplyEnd::Whole;
}

std::string ReadReply(CommandDialogue& dialogue) {
  return ReadReply(dialogue, SocketTimeLimits().wait);
}

std::string ReadReply(CommandDialogue& dialogue, std::chrono::milliseconds limit) {
  return ReceiveReply(dialogue, limit) == ReplyEnd::Whole ? dialogue.lastReply : std::string();
}

std::string ReadReplyLines(CommandDialogue& dialogue, std::vector<std::string>& lines) {
  return ReceiveReply(dialogue, SocketTimeLimits().wait, &lines) == ReplyEnd::Whole
             ? dialogue.lastReply
             : std::string();
}

void SendLine(CommandDialogue& dialogue, const std::string& text) {
  TransmitLine(dialogue.output, text);
}

char ReplyCode(CommandDialogue& dialogue) { return ReplyCode(dialogue, SocketTimeLimits().wait); }

char ReplyCode(CommandDialogue& dialogue, std::chrono::milliseconds limit) {
  const std::string line = ReadReply(dialogue, limit);
  return line.empty() ? '?' : line[0];
}

char SendCommand(CommandDialogue& dialogue, const std::string& text) {
  return SendCommand(dialogue, text, SocketTimeLimits().wait);
}

char SendCommand(CommandDialogue& dialogue, const std::string& text,
                 std::chrono::milliseconds limit) {
  SendLine(dialogue, text);
  return ReplyCode(dialogue, limit);
}

std::string LastReply(const CommandDialogue& dialogue) { return dialogue.lastReply; }

LoginCommand::~LoginCommand() { explicit_bzero(text.data(), text.size()); }

SocketHandle ConnectDialogue(CommandDialogue& dialogue, const std::string& host,
                             const DialogueConnect& steps, const TlsOptions& tls) {
  for (const LoginCommand& login : steps.logins) {
    if (!login.field.empty() && RefuseLineBreak(dialogue, login.text, login.field))
      return kLoginRefused;
  }
  dialogue.address = {host, steps.port, steps.tls};
  const auto greetingLimit =
      steps.greetingLimit.count() > 0 ? steps.greetingLimit : SocketTimeLimits().wait;
  Outcome opened;
  const SocketHandle socket =
      OpenAndGreet(dialogue, dialogue.address, tls, steps.greetingCode, greetingLimit, opened);
  if (socket <= 0) {
    if (socket == kNoConnection && !steps.notReached.empty()) dialogue.lastReply = steps.notReached;
    return socket;
  }
  if (steps.afterGreeting && !steps.afterGreeting()) return Refuse(dialogue, socket, kLoginRefused);
  if (steps.tls == Security::Upgrade) {
    // Asked for TLS, the client never goes on without it (curl CVE-2021-22946); the server's
    // refusal is then the reason.
    if (steps.offered && !steps.offered())
      return RefuseWithoutTls(dialogue, socket, steps.notOffered);
    if (!UpgradeServerDialogue(dialogue, steps.upgrade.text, steps.upgrade.code, tls))
      return RefuseWithoutTls(dialogue, socket, "");
    if (steps.afterGreeting && !steps.afterGreeting())
      return Refuse(dialogue, socket, kLoginRefused);
  }
  for (const LoginCommand& login : steps.logins) {
    const Outcome taken =
        login.shown.empty()
            ? Command(dialogue, login.text, login.code, login.field)
            : SecretCommand(dialogue, login.text, login.shown, login.code, login.field);
    if (!taken) return Refuse(dialogue, socket, kLoginRefused);
  }
  // The caller owns the connection from here and ends it with its client's close.
  dialogue.open = false;
  return socket;
}

SocketHandle OpenDialogue(CommandDialogue& dialogue, const std::string& host, Port port,
                          char greetingCode, const std::vector<LoginCommand>& logins) {
  return ConnectDialogue(dialogue, host,
                         {.port = port, .greetingCode = greetingCode, .logins = logins});
}

SocketHandle OpenSecureDialogue(CommandDialogue& dialogue, const std::string& host, Port port,
                                char greetingCode, const std::string& upgradeCommand,
                                char upgradeCode, const std::vector<LoginCommand>& logins,
                                const TlsOptions& tls) {
  const bool implicit = upgradeCommand.empty();
  return ConnectDialogue(dialogue, host,
                         {.port = port,
                          .greetingCode = greetingCode,
                          .tls = implicit ? Security::Implicit : Security::Upgrade,
                          .upgrade = {upgradeCommand, upgradeCode},
                          .logins = logins},
                         tls);
}

bool UpgradeDialogue(CommandDialogue& dialogue, const std::string& host, const TlsOptions& tls) {
  if (StartTlsOnChannel(dialogue.input, host, tls)) return true;
  dialogue.lastReply = TlsFailure(dialogue.input.handle);
  return false;
}

bool RefuseLineBreak(CommandDialogue& dialogue, const std::string& text, const std::string& field) {
  Outcome check = CheckLineField(text, field);
  if (check) return false;
  dialogue.lastReply = std::move(check.message);
  return true;
}

bool NoteConnectionFailure(CommandDialogue& dialogue) {
  return NoteFailure(dialogue, SocketTimeLimits().wait);
}

void EndDialogue(CommandDialogue& dialogue, const std::string& command) {
  // The window's clients still say goodbye on a dead connection, if the socket takes it; the
  // last reply says how it failed. The reply is read, not judged.
  if (NoteConnectionFailure(dialogue)) SendLine(dialogue, command);
  CloseDialogue(dialogue, command, kPositiveCompletion);
}

Outcome OpenServerDialogue(CommandDialogue& server, const ServerAddress& address,
                           const TlsOptions& tls, char greetingCode,
                           std::chrono::milliseconds limit) {
  DropServerDialogue(server);
  server.address = address;
  // An empty host would name this machine, port 0 no server at all.
  if (address.host.empty()) return Failed(OutcomeKind::BadInput, "No host was given");
  if (address.port == 0) return Failed(OutcomeKind::BadInput, "Port 0 names no server");
  Outcome greeting;
  OpenAndGreet(server, address, tls, greetingCode, limit, greeting);
  return greeting;
}

Outcome ExpectReply(CommandDialogue& server, char code, std::string_view what,
                    std::chrono::milliseconds limit) {
  return Judge(server, ReceiveReply(server, limit), code, what);
}

Outcome ExpectReplyLines(CommandDialogue& server, char code, std::string_view what,
                         std::vector<std::string>& lines) {
  return Judge(server, ReceiveReply(server, SocketTimeLimits().wait, &lines), code, what);
}

Outcome Command(CommandDialogue& server, const std::string& text, char code, std::string_view what,
                std::chrono::milliseconds limit) {
  SendLine(server, text);
  return ExpectReply(server, code, what, limit);
}

Outcome SecretCommand(CommandDialogue& server, const std::string& text, std::string_view shown,
                      char code, std::string_view what) {
  TraceNoteOf(TraceNote::Masked, server.output.handle, shown);
  return Command(server, text, code, what);
}

Outcome UpgradeServerDialogue(CommandDialogue& server, const std::string& command, char code,
                              const TlsOptions& tls) {
  Outcome goAhead = Command(server, command, code, command);
  if (goAhead.kind == OutcomeKind::RefusedByServer) goAhead.kind = OutcomeKind::UpgradeRefused;
  if (!goAhead) return goAhead;
  // Never goes on in the clear: a failed handshake ends the connection.
  if (!UpgradeDialogue(server, server.address.host, tls)) return TlsOutcome(server.output.handle);
  return goAhead;
}

Outcome NoReplyOutcome(CommandDialogue& server, std::string_view what) {
  // The dialogue cuts its input off when a reply passes its caps; nothing else cuts it here.
  const bool tooLong = HowConnectionFailed(server.output.handle) == ConnectionFailure::None &&
                       server.input.inputLimit == 0;
  return NoReplyOutcome(server, what, tooLong ? ReplyEnd::TooLong : ReplyEnd::Cut);
}

Outcome NoReplyOutcome(CommandDialogue& server, std::string_view what, ReplyEnd end) {
  const std::string doing = "waiting for the reply to " + std::string(what);
  if (end == ReplyEnd::TooLong)
    return Failed(OutcomeKind::TooMuch, "The server sent too much while " + doing);
  return EndedOutcome(server.output.handle, doing);
}

Outcome EndServerDialogue(CommandDialogue& server, const std::string& command, char code) {
  if (!server.open) return Succeeded();
  return CloseDialogue(server, command, code);
}

Outcome EndFailedOpening(CommandDialogue& server, Outcome failed, const std::string& command,
                         char code) {
  if (failed.kind == OutcomeKind::RefusedByServer) EndServerDialogue(server, command, code);
  DropServerDialogue(server);
  return failed;
}

void DropServerDialogue(CommandDialogue& server) {
  if (!server.open) return;
  server.open = false;
  CloseStream(server.output);
}

Outcome CheckLineField(std::string_view text, std::string_view field) {
  std::string refusal = LineBreakRefusal(text, field);
  if (refusal.empty()) return Succeeded();
  return Failed(OutcomeKind::BadInput, std::move(refusal));
}

int ReplyNumber(std::string_view line) {
  if (line.size() < 3) return 0;
  int number = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!IsDigit(line[i])) return 0;
    number = number * 10 + (line[i] - '0');
  }
  return number;
}

}  // namespace telwire
