#include "ftp/DataConnection.h"

#include <algorithm>
#include <vector>

#include "telwire/FtpSock.h"
#include "telwire/Trace.h"

namespace telwire::ftp {
namespace {

SocketHandle Control(const CommandDialogue& server) { return server.output.handle; }

// A data connection the server will not serve (it refused the command): closed at once, as
// a draining close would wait for a close that never comes from a server that never took it;
// or, where asked, by a draining close that the completed exchange keeps brief.
void DropData(DataConnection& data, const DataRequest& request) {
  if (request.drainRefused) {
    MarkExchangeComplete(data.socket);
    GracefulClose(data.socket);
  } else {
    closesocket(data.socket);
  }
  data.socket = -1;
}

// RFC 4217 9, 10.2: the data connection's TLS resumes the control connection's session (a
// server may insist on it). After a failed handshake the server's reply to the command
// follows, or its completion reply when it had accepted the command: both are read and
// dropped.
Outcome ProtectData(CommandDialogue& server, const DataRequest& request, DataConnection& data) {
  if (StartTlsResuming(data.socket, Control(server))) return Succeeded();
  Outcome failed = TlsOutcome(data.socket);
  data.tlsFailure = TlsFailure(data.socket);
  DropData(data, request);
  if (ExpectReply(server, kPositivePreliminary, request.command, Grace()))
    ExpectReply(server, kPositiveCompletion, request.command, Grace());
  return failed;
}

// A command that has the server listen for the data connection, and how its reply names the
// port.
struct PassiveCommand {
  const char* text;
  bool (*port)(const std::string& reply, Port& port);
};

// The passive commands in the order they are tried. On an IPv4 control connection PASV comes
// first, and EPSV (RFC 2428 3) follows when the server refuses PASV for good; an IPv6 one asks
// EPSV alone, as PASV names IPv4 addresses only (RFC 2428 1).
std::vector<PassiveCommand> PassiveCommands(const CommandDialogue& server) {
  if (PeerFamily(Control(server)) == AddressFamily::IPv6) return {{"EPSV", ExtendedPassivePort}};
  return {{"PASV", PassivePort}, {"EPSV", ExtendedPassivePort}};
}

// The passive data connection for the command: the command goes out, then the connect to the
// port the server named. The reply to the command is left to read unless a failed connect
// made it the outcome.
Outcome ConnectData(CommandDialogue& server, const std::string& command, DataConnection& data) {
  Port port = 0;
  const Outcome step = EnterPassiveMode(server, port);
  if (!step) return step;
  // The reply to the command comes once the data connection is open (RFC 959 3.2). It goes to
  // the server the control connection reached, whatever host a reply names: trusting that host
  // would let a server aim this client at any machine (the "FTP bounce" of RFC 2577).
  SendLine(server, command);
  data.socket = OpenTcpConnectionToPeer(Control(server), port);
  if (data.socket > 0) return Succeeded();
  const ServerAddress where{server.address.host, port, Security::Plain};
  Outcome connect = ConnectOutcome(where);
  connect.message = "The data connection failed: " + connect.message;
  // A server that refused the command may have stopped listening already: its reply says more.
  const Outcome reply = ExpectReply(server, kPositivePreliminary, command);
  return reply.kind == OutcomeKind::RefusedByServer ? reply : connect;
}

// The argument of PORT (RFC 959 4.1.2: h1,h2,h3,h4,p1,p2) or EPRT (RFC 2428 2: |1|a|p|).
std::string PortArgument(const std::string& address, Port port, bool extended) {
  const bool v6 = address.find(':') != std::string::npos;
  if (extended)
    return std::string("|") + (v6 ? "2" : "1") + "|" + address + "|" + std::to_string(port) + "|";
  std::string numbers = address;
  std::replace(numbers.begin(), numbers.end(), '.', ',');
  return numbers + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

// Tells the server where to connect: PORT, then EPRT when the server refuses PORT for good;
// EPRT alone on IPv6, as PORT names IPv4 addresses only (RFC 2428).
Outcome EnterActiveMode(CommandDialogue& server, const std::string& address, Port port) {
  const bool v6 = address.find(':') != std::string::npos;
  Outcome step;
  for (const bool extended : {false, true}) {
    if (v6 && !extended) continue;
    const std::string verb = extended ? "EPRT" : "PORT";
    step = Command(server, verb + " " + PortArgument(address, port, extended), kPositiveCompletion,
                   verb);
    if (step.kind == OutcomeKind::RefusedByServer && step.replyCode / 100 == 5 && !extended)
      continue;
    return step;
  }
  return step;
}

// The active data connection for the command: the client listens beside its control
// connection and the server connects to it once it takes the command. A refusal that comes
// meanwhile ends the wait at once; a connection from another host is turned away (RFC 2577
// 3). replied says whether the preliminary reply was read already.
Outcome AcceptData(CommandDialogue& server, const DataRequest& request, DataConnection& data,
                   bool& replied) {
  // How long each wait for the server's connect lasts before the control connection is looked at.
  constexpr std::chrono::milliseconds kWatch{50};
  const std::string& command = request.command;
  const std::string address = LocalAddressText(Control(server));
  Port port = 0;
  const SocketHandle listener = address.empty() ? -1 : ListenBeside(Control(server), port);
  if (listener < 0)
    return Failed(OutcomeKind::Unreachable, "No port could be listened on for the data connection");
  Outcome step = EnterActiveMode(server, address, port);
  if (step) SendLine(server, command);
  const auto deadline = std::chrono::steady_clock::now() + SocketTimeLimits().connect;
  while (step && data.socket < 0) {
    if (!replied && ReplyFollows(server, std::chrono::milliseconds(0))) {
      replied = true;
      data.preliminary = ExpectReply(server, kPositivePreliminary, command);
      step = data.preliminary;
      if (!step) break;
    } else if (replied && ReplyFollows(server, std::chrono::milliseconds(0))) {
      // A second reply before the connect: the server gave up on it (425).
      const Outcome after = ExpectReply(server, kPositiveCompletion, command);
      step = after ? Failed(OutcomeKind::BadReply,
                            "The server ended the transfer without making its data connection",
                            after.serverReply, after.replyCode)
                   : after;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      step = Failed(OutcomeKind::ConnectTimedOut,
                    "The server did not make the data connection within the connect limit");
      // A server that could not connect says so (425): its reply says more.
      if (!replied) {
        const Outcome reply = ExpectReply(server, kPositivePreliminary, command, Grace());
        if (reply.kind == OutcomeKind::RefusedByServer) step = reply;
      }
      break;
    }
    data.socket = AcceptFromPeer(listener, Control(server), std::min(kWatch, left));
  }
  closesocket(listener);
  if (!step && data.socket >= 0) DropData(data, request);
  return step;
}

}  // namespace

std::chrono::milliseconds Grace() {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1), SocketTimeLimits().wait);
}

bool ReplyFollows(CommandDialogue& server, std::chrono::milliseconds limit) {
  const SocketTextStream& input = server.input;
  return input.position < input.end || WaitReadable(Control(server), limit);
}

Outcome BinaryType(CommandDialogue& server) {
  return Command(server, "TYPE I", kPositiveCompletion, "TYPE I");
}

Outcome EnterPassiveMode(CommandDialogue& server, Port& port) {
  const std::vector<PassiveCommand> commands = PassiveCommands(server);
  Outcome passive;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const char* command = commands[i].text;
    passive = Command(server, command, kPositiveCompletion, command);
    if (passive.kind == OutcomeKind::RefusedByServer && passive.replyCode / 100 == 5 &&
        i + 1 < commands.size()) {
      TraceNoteOf(TraceNote::PassiveFallback, Control(server));
      continue;
    }
    if (!passive) return passive;
    if (commands[i].port(passive.serverReply, port)) {
      TraceNoteOf(TraceNote::PassivePort, Control(server), command, port);
      return passive;
    }
    TraceNoteOf(TraceNote::NoPassivePort, Control(server), command);
    return Failed(OutcomeKind::BadReply, "The server's passive reply names no port",
                  passive.serverReply, passive.replyCode);
  }
  return passive;
}

Outcome OpenData(CommandDialogue& server, const DataRequest& request, DataConnection& data) {
  bool replied = false;
  Outcome step = request.active ? AcceptData(server, request, data, replied)
                                : ConnectData(server, request.command, data);
  if (!step) return step;
  // Most servers refuse before they take the data connection, and accept before they take its
  // handshake, which then waits for the preliminary reply so that a refusal is told at once;
  // a few take the handshake first and answer after it. In active mode too the client makes
  // the handshake (RFC 4217 9).
  const bool secure = IsSecure(Control(server));
  const bool handshakeFirst = secure && !replied && !ReplyFollows(server, Grace());
  if (handshakeFirst) {
    step = ProtectData(server, request, data);
    if (!step) return step;
  }
  if (!replied) {
    data.preliminary = ExpectReply(server, kPositivePreliminary, request.command);
    if (!data.preliminary) {
      DropData(data, request);
      return data.preliminary;
    }
  }
  if (secure && !handshakeFirst) {
    step = ProtectData(server, request, data);
    if (!step) return step;
  }
  // The reads and writes of the file are bounded by the low-speed limit.
  EnableLowSpeedLimit(data.socket);
  return data.preliminary;
}

Outcome CompleteTransfer(CommandDialogue& server, SocketHandle data, const std::string& command,
                         bool stalled) {
  GracefulClose(data);
  return ExpectReply(server, kPositiveCompletion, command,
                     stalled ? Grace() : SocketTimeLimits().wait);
}

}  // namespace telwire::ftp
