#include "telwire/FileTransfer.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "SecretText.h"
#include "telwire/Exception.h"
#include "telwire/FtpSock.h"

namespace telwire {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

SocketHandle Control(const FileTransferSession& session) {
  return session.server.dialogue.output.handle;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the position, up to the first byte that is not a digit; false when
// none stands there or it passes 64 bits.
bool ReadCount(const std::string& text, std::size_t at, std::uint64_t& count) {
  constexpr std::uint64_t kLargest = ~std::uint64_t{0};
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at, ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (value > (kLargest - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (digits == 0) return false;
  count = value;
  return true;
}

Outcome NotOpen() { return Failed(OutcomeKind::BadInput, "The FTP session is not open"); }

// A data connection, and the server's preliminary reply to the command that opened it.
struct DataConnection {
  SocketHandle socket = -1;
  Outcome preliminary;
};

// A command that has the server listen for the data connection, and how its reply names the
// port.
struct PassiveCommand {
  const char* text;
  bool (*port)(const std::string& reply, Port& port);
};

// PASV, then EPSV when the server refuses PASV for good; EPSV alone on an IPv6 connection, as
// PASV names IPv4 addresses only (RFC 2428).
std::vector<PassiveCommand> PassiveCommands(const FileTransferSession& session) {
  if (PeerFamily(Control(session)) == AddressFamily::IPv6) return {{"EPSV", ExtendedPassivePort}};
  return {{"PASV", PassivePort}, {"EPSV", ExtendedPassivePort}};
}

// The port the passive reply names; a reply that names none is a bad reply.
Outcome EnterPassiveMode(FileTransferSession& session, Port& port) {
  Outcome passive;
  for (const auto& [command, readPort] : PassiveCommands(session)) {
    passive = Command(session.server, command, kPositiveCompletion, command);
    if (passive.kind == OutcomeKind::RefusedByServer && passive.replyCode / 100 == 5) continue;
    if (!passive) return passive;
    bool named = false;
    try {
      named = readPort(passive.serverReply, port);
    } catch (const EConvertError&) {
      named = false;
    }
    if (named) return passive;
    return Failed(OutcomeKind::BadReply, "The server's passive reply names no port",
                  passive.serverReply, passive.replyCode);
  }
  return passive;
}

// RFC 4217 9, 10.2: the data connection's TLS resumes the control connection's session. After
// a failed handshake the server's replies to the command are read and dropped.
Outcome ProtectData(FileTransferSession& session, SocketHandle data, const std::string& command) {
  if (StartTlsResuming(data, Control(session))) return Succeeded();
  Outcome failed = TlsOutcome(data);
  GracefulClose(data);
  if (ExpectReply(session.server, kPositivePreliminary, command))
    ExpectReply(session.server, kPositiveCompletion, command);
  return failed;
}

// The passive data connection for the command (RETR, STOR, MLSD, LIST), open and under the
// low-speed limit once the server's preliminary reply came.
Outcome OpenData(FileTransferSession& session, const std::string& command, DataConnection& data) {
  Port port = 0;
  Outcome step = EnterPassiveMode(session, port);
  if (!step) return step;
  // The reply to the command comes once the data connection is open (RFC 959 3.2). It goes to
  // the server the control connection reached, whatever host a reply names (RFC 2577).
  SendLine(session.server.dialogue, command);
  data.socket = OpenTcpConnectionToPeer(Control(session), port);
  if (data.socket <= 0) {
    const ServerAddress where{session.server.address.host, port, Security::Plain};
    Outcome connect = ConnectOutcome(where);
    ExpectReply(session.server, kPositivePreliminary, command);
    return connect;
  }
  if (IsSecure(Control(session))) {
    step = ProtectData(session, data.socket, command);
    if (!step) return step;
  }
  data.preliminary = ExpectReply(session.server, kPositivePreliminary, command);
  if (!data.preliminary) {
    GracefulClose(data.socket);
    return data.preliminary;
  }
  EnableLowSpeedLimit(data.socket);
  return data.preliminary;
}

// How the data connection ended, before it is closed: Ok when in order, and then its close
// need not wait long for the server's.
Outcome DataEnding(SocketHandle data, const char* what) {
  if (HowConnectionFailed(data) == ConnectionFailure::None && TlsFailure(data).empty()) {
    MarkExchangeComplete(data);
    return Succeeded();
  }
  return EndedOutcome(data, what);
}

// Closes the data connection and reads the completion reply. The transfer's own failure wins
// over a positive completion, and keeps the server's reply beside it.
Outcome FinishData(FileTransferSession& session, SocketHandle data, Outcome transfer,
                   const std::string& command) {
  GracefulClose(data);
  Outcome completion = ExpectReply(session.server, kPositiveCompletion, command);
  if (transfer) return completion;
  if (!completion.serverReply.empty()) {
    transfer.serverReply = completion.serverReply;
    transfer.replyCode = completion.replyCode;
  }
  return transfer;
}

// Every byte the data connection brings, to the sink, until the server closes it.
Outcome ReceiveToSink(SocketHandle data, const ByteSink& sink, std::uint64_t& received) {
  std::array<char, kPiece> piece;
  received = 0;
  for (;;) {
    const int n = recv(data, piece.data(), static_cast<int>(piece.size()), 0);
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
    if (!sink(std::string_view(piece.data(), static_cast<std::size_t>(n))))
      return Failed(OutcomeKind::LocalFile, "The file could not be written");
  }
  return DataEnding(data, "receiving the data");
}

// Every byte of the source over the data connection, until the source ends: LocalFile when
// the source fails, the way the connection ended when a send fails.
Outcome SendFromSource(SocketHandle data, const ByteSource& source, std::uint64_t& sent) {
  std::array<char, kPiece> piece;
  sent = 0;
  for (;;) {
    const std::ptrdiff_t n = source(piece.data(), piece.size());
    if (n < 0) return Failed(OutcomeKind::LocalFile, "The file could not be read");
    if (n == 0) return Succeeded();
    if (send(data, piece.data(), static_cast<int>(n), 0) != n)
      return EndedOutcome(data, "sending the data");
    sent += static_cast<std::uint64_t>(n);
  }
}

// Against what the reply to RETR announced: fewer bytes broke off, more are too much.
Outcome JudgeCount(const Outcome& preliminary, std::uint64_t offset, std::uint64_t received) {
  std::uint64_t announced = 0;
  if (!AnnouncedByteCount(preliminary.serverReply, announced)) return Succeeded();
  const std::uint64_t least = offset == 0 ? announced : announced - std::min(announced, offset);
  const std::string counts = "The server announced " + std::to_string(announced) + " bytes and " +
                             std::to_string(received) + " arrived";
  if (received < least) return Failed(OutcomeKind::BrokeOff, counts);
  if (received > announced) return Failed(OutcomeKind::TooMuch, counts);
  return Succeeded();
}

// True when a reply waits in the control connection's buffer or arrives within the limit.
bool ReplyFollows(FileTransferSession& session, std::chrono::milliseconds limit) {
  const SocketTextStream& input = session.server.dialogue.input;
  return input.position < input.end || WaitReadable(Control(session), limit);
}

// A store whose source failed must not end as a whole file, as the data connection's close
// would make it (RFC 959 3.3). ABOR goes out first, the data connection still open (RFC 959
// 4.1.3): a server that reads its control connection during a transfer ends the transfer as
// broken (426, or 225 before any byte came) and answers at once. One that reads it only after
// the transfer takes the close as the file's end: its completion reply comes before the one
// to ABOR, and the outcome says the server keeps the part as if whole.
Outcome AbortStore(FileTransferSession& session, SocketHandle data, Outcome failed,
                   std::uint64_t sent) {
  // How long a server that reads its control connection during a transfer takes over ABOR.
  constexpr std::chrono::milliseconds kAbortAnswer{1000};
  SendLine(session.server.dialogue, "ABOR");
  // The data connection stays open until the server answered or the time passed.
  ReplyFollows(session, kAbortAnswer);
  GracefulClose(data);
  const Outcome first = ExpectReply(session.server, kPositiveCompletion, "ABOR");
  const bool second = !first.serverReply.empty() && ReplyFollows(session, kAbortAnswer);
  if (second) ExpectReply(session.server, kPositiveCompletion, "ABOR");
  const std::string part = std::to_string(sent) + " bytes";
  std::string kept = "; the server did not answer ABOR after " + part;
  if (second && first.replyCode / 100 == 2) {
    kept = "; the server took the " + part + " sent as the whole file";
  } else if (!first.serverReply.empty()) {
    kept = "; the transfer was aborted after " + part + ": what the server keeps is partial";
  }
  failed.message += kept;
  failed.serverReply = first.serverReply;
  failed.replyCode = first.replyCode;
  return failed;
}

Outcome BinaryType(FileTransferSession& session) {
  // RFC 959 3.1.1.1: the default type is ASCII, in which a server rewrites line ends.
  return Command(session.server, "TYPE I", kPositiveCompletion, "TYPE I");
}

// FEAT (RFC 2389), asked once per session; a server without it offers nothing more.
Outcome AskFeatures(FileTransferSession& session) {
  if (session.featuresAsked) return Succeeded();
  SendLine(session.server.dialogue, "FEAT");
  Outcome feat = ExpectReplyLines(session.server, kPositiveCompletion, "FEAT", session.features);
  if (feat.kind == OutcomeKind::RefusedByServer) {
    session.features.clear();
    feat = Succeeded();
  }
  session.featuresAsked = feat.ok();
  return feat;
}

// True when a FEAT line (" MLST type*;size*;") names the feature as its first word.
bool Offers(const FileTransferSession& session, const std::string& feature) {
  // The first line and the last carry the code; the features stand between them.
  for (std::size_t i = 1; i + 1 < session.features.size(); ++i) {
    std::string word = session.features[i];
    word.erase(0, word.find_first_not_of(' '));
    word = word.substr(0, word.find(' '));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    if (word == feature) return true;
  }
  return false;
}

}  // namespace

Outcome OpenFileTransfer(FileTransferSession& session, const ServerAddress& address,
                         const std::string& user, const std::string& password,
                         const TlsOptions& tls) {
  Outcome step = CheckLineField(user, "user name");
  if (step) step = CheckLineField(password, "password");
  if (!step) return step;
  session.features.clear();
  session.featuresAsked = false;
  step = OpenServerDialogue(session.server, address, tls, kPositiveCompletion);
  if (!step) return step;
  // RFC 4217 4: nothing of the login goes in the clear.
  if (address.security == Security::Upgrade)
    step = UpgradeServerDialogue(session.server, "AUTH TLS", kPositiveCompletion, tls);
  if (step) {
    step = Command(session.server, "USER " + user, kPositiveIntermediate, "the user name");
    // A server that needs no password says so at once (RFC 959 5.4: 230 to USER).
    if (step.kind == OutcomeKind::RefusedByServer && step.replyCode / 100 == 2) {
      step = Succeeded(step.serverReply, step.replyCode);
    } else if (step) {
      const SecretText pass("PASS ", password);
      step = Command(session.server, pass.text, kPositiveCompletion, "the password");
    }
  }
  // RFC 4217 8, 9: no buffering, and every data connection protected.
  if (step && address.security != Security::Plain) {
    step = Command(session.server, "PBSZ 0", kPositiveCompletion, "PBSZ 0");
    if (step) step = Command(session.server, "PROT P", kPositiveCompletion, "PROT P");
  }
  if (step) return step;
  return EndFailedOpening(session.server, std::move(step), "QUIT", kPositiveCompletion);
}

Outcome RetrieveFile(FileTransferSession& session, const std::string& name, const ByteSink& sink,
                     std::uint64_t offset) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(name, "file name");
  if (step) step = BinaryType(session);
  if (step && offset > 0) {
    step = Command(session.server, "REST " + std::to_string(offset), kPositiveIntermediate,
                   "resuming at byte " + std::to_string(offset));
  }
  DataConnection data;
  const std::string command = "RETR " + name;
  if (step) step = OpenData(session, command, data);
  if (!step) return step;
  std::uint64_t announced = 0;
  const bool sized = AnnouncedByteCount(data.preliminary.serverReply, announced);
  TraceNoteOf(TraceNote::RetrievalStarted, data.socket, {},
              sized ? static_cast<std::int64_t>(announced) : -1);
  std::uint64_t received = 0;
  Outcome transfer = ReceiveToSink(data.socket, sink, received);
  // The caller read the bytes: their count is the caller's.
  TraceNoteOf(TraceNote::RetrievalEnded, data.socket, transfer ? "" : "cut", -1);
  if (transfer) transfer = JudgeCount(data.preliminary, offset, received);
  return FinishData(session, data.socket, std::move(transfer), command);
}

Outcome StoreFile(FileTransferSession& session, const std::string& name, const ByteSource& source) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(name, "file name");
  if (step) step = BinaryType(session);
  DataConnection data;
  const std::string command = "STOR " + name;
  if (step) step = OpenData(session, command, data);
  if (!step) return step;
  std::uint64_t sent = 0;
  Outcome transfer = SendFromSource(data.socket, source, sent);
  if (transfer.kind == OutcomeKind::LocalFile)
    return AbortStore(session, data.socket, std::move(transfer), sent);
  if (transfer) transfer = DataEnding(data.socket, "sending the data");
  return FinishData(session, data.socket, std::move(transfer), command);
}

Outcome ListDirectory(FileTransferSession& session, const std::string& path, const ByteSink& sink,
                      ListingForm& form) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(path, "path");
  if (step) step = AskFeatures(session);
  if (!step) return step;
  // RFC 3659 7.8: a server that offers MLST offers MLSD with it.
  form = Offers(session, "MLST") || Offers(session, "MLSD") ? ListingForm::Mlsd : ListingForm::List;
  std::string command = form == ListingForm::Mlsd ? "MLSD" : "LIST";
  if (!path.empty()) command += " " + path;
  DataConnection data;
  step = OpenData(session, command, data);
  if (!step) return step;
  std::uint64_t received = 0;
  Outcome transfer = ReceiveToSink(data.socket, sink, received);
  return FinishData(session, data.socket, std::move(transfer), command);
}

Outcome RemoteFileSize(FileTransferSession& session, const std::string& name, std::uint64_t& size) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(name, "file name");
  // RFC 3659 4: the size depends on the type; in binary it is the file's.
  if (step) step = BinaryType(session);
  if (step) step = Command(session.server, "SIZE " + name, kPositiveCompletion, "SIZE " + name);
  if (!step) return step;
  // "213 " and the size (RFC 3659 4.2): another positive reply names no size, whatever digits
  // stand in its fifth place.
  const std::string& reply = step.serverReply;
  if (step.replyCode != 213 || reply.size() < 5 || reply[3] != ' ' || !ReadCount(reply, 4, size)) {
    return Failed(OutcomeKind::BadReply, "The server's SIZE reply names no size", step.serverReply,
                  step.replyCode);
  }
  return step;
}

Outcome CloseFileTransfer(FileTransferSession& session) {
  return EndServerDialogue(session.server, "QUIT", kPositiveCompletion);
}

bool AnnouncedByteCount(const std::string& reply, std::uint64_t& count) {
  for (std::size_t end = reply.find(" bytes)"); end != std::string::npos;
       end = reply.find(" bytes)", end + 1)) {
    std::size_t start = end;
    while (start > 0 && IsDigit(reply[start - 1])) --start;
    if (start == end || start == 0 || reply[start - 1] != '(') continue;
    if (ReadCount(reply, start, count)) return true;
  }
  return false;
}

}  // namespace telwire
