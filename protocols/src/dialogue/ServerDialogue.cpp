#include "telwire/ServerDialogue.h"

#include <string>

namespace telwire {
namespace {

// The sentence for a refused step: "The server refused the sender".
std::string Refused(std::string_view what) { return "The server refused " + std::string(what); }

// A reply line judged by its first character; an empty line is no reply at all.
Outcome Judge(ServerDialogue& server, const std::string& line, char code, std::string_view what) {
  if (line.empty()) return NoReplyOutcome(server, what);
  if (line[0] != code)
    return Failed(OutcomeKind::RefusedByServer, Refused(what), line, ReplyNumber(line));
  return Succeeded(line, ReplyNumber(line));
}

// Closes a socket that never got its streams bound, keeping the outcome.
Outcome CloseUnbound(SocketHandle socket, Outcome outcome) {
  GracefulClose(socket);
  return outcome;
}

// Closes the connection after a failed step of the opening, keeping the step's outcome.
Outcome DropWith(ServerDialogue& server, Outcome outcome) {
  DropServerDialogue(server);
  return outcome;
}

}  // namespace

ServerDialogue::~ServerDialogue() { DropServerDialogue(*this); }

Outcome OpenServerDialogue(ServerDialogue& server, const ServerAddress& address,
                           const TlsOptions& tls, char greetingCode,
                           std::chrono::milliseconds limit) {
  DropServerDialogue(server);
  server.address = address;
  // An empty host would name this machine, port 0 no server at all.
  if (address.host.empty()) return Failed(OutcomeKind::BadInput, "No host was given");
  if (address.port == 0) return Failed(OutcomeKind::BadInput, "Port 0 names no server");
  const SocketHandle socket = OpenTcpConnection(address.host, address.port);
  if (socket <= 0) return ConnectOutcome(address);
  if (address.security == Security::Implicit && !StartTls(socket, address.host, tls)) {
    return CloseUnbound(socket, TlsOutcome(socket));
  }
  AttachTextChannel(socket, server.dialogue.input, server.dialogue.output);
  // Replies and messages are octets: 0x1A is no end mark in them.
  TakeEndMarkAsData(server.dialogue.input);
  server.open = true;
  Outcome greeting = ExpectReply(server, greetingCode, "the connection", limit);
  if (!greeting) return DropWith(server, std::move(greeting));
  return greeting;
}

Outcome ExpectReply(ServerDialogue& server, char code, std::string_view what,
                    std::chrono::milliseconds limit) {
  return Judge(server, ReadReply(server.dialogue, limit), code, what);
}

Outcome ExpectReplyLines(ServerDialogue& server, char code, std::string_view what,
                         std::vector<std::string>& lines) {
  return Judge(server, ReadReplyLines(server.dialogue, lines), code, what);
}

Outcome Command(ServerDialogue& server, const std::string& text, char code, std::string_view what,
                std::chrono::milliseconds limit) {
  SendLine(server.dialogue, text);
  return ExpectReply(server, code, what, limit);
}

Outcome UpgradeServerDialogue(ServerDialogue& server, const std::string& command, char code,
                              const TlsOptions& tls) {
  Outcome goAhead = Command(server, command, code, command);
  if (goAhead.kind == OutcomeKind::RefusedByServer) goAhead.kind = OutcomeKind::UpgradeRefused;
  if (!goAhead) return goAhead;
  // Never goes on in the clear: a failed handshake ends the connection.
  if (!UpgradeDialogue(server.dialogue, server.address.host, tls))
    return TlsOutcome(server.dialogue.output.handle);
  return goAhead;
}

Outcome NoReplyOutcome(ServerDialogue& server, std::string_view what) {
  const std::string doing = "waiting for the reply to " + std::string(what);
  const CommandDialogue& dialogue = server.dialogue;
  // The dialogue cuts its input off when a reply passes its caps; nothing else cuts it here.
  if (HowConnectionFailed(dialogue.output.handle) == ConnectionFailure::None &&
      dialogue.input.inputLimit == 0) {
    return Failed(OutcomeKind::TooMuch, "The server sent too much while " + doing);
  }
  return EndedOutcome(dialogue.output.handle, doing);
}

Outcome EndServerDialogue(ServerDialogue& server, const std::string& command, char code) {
  if (!server.open) return Succeeded();
  Outcome outcome = Succeeded();
  if (HowConnectionFailed(server.dialogue.output.handle) != ConnectionFailure::None) {
    outcome = NoReplyOutcome(server, command);
  } else {
    outcome = Command(server, command, code, command);
    // Nothing more is to come: a server that keeps the connection open is not waited for.
    MarkExchangeComplete(server.dialogue.output.handle);
  }
  DropServerDialogue(server);
  return outcome;
}

Outcome EndFailedOpening(ServerDialogue& server, Outcome failed, const std::string& command,
                         char code) {
  if (failed.kind == OutcomeKind::RefusedByServer) EndServerDialogue(server, command, code);
  DropServerDialogue(server);
  return failed;
}

void DropServerDialogue(ServerDialogue& server) {
  if (!server.open) return;
  server.open = false;
  CloseStream(server.dialogue.output);
}

Outcome CheckLineField(std::string_view text, std::string_view field) {
  const std::size_t found = text.find_first_of(std::string_view("\r\n\0", 3));
  if (found == std::string_view::npos) return Succeeded();
  return Failed(
      OutcomeKind::BadInput,
      "The " + std::string(field) + (text[found] == '\0' ? " holds a NUL" : " holds a line break"));
}

int ReplyNumber(std::string_view line) {
  if (line.size() < 3) return 0;
  int number = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    number = number * 10 + (line[i] - '0');
  }
  return number;
}

}  // namespace telwire
