#include "telwire/CommandDialogue.h"

#include <string.h>

#include <algorithm>

#include "telwire/Conversion.h"

namespace telwire {
namespace {

// A time limit as the user reads it: "10 min", "30 s", or "400 ms" when not whole seconds.
std::string Duration(std::chrono::milliseconds limit) {
  constexpr std::int64_t kMinute = 60'000;
  if (limit.count() >= kMinute && limit.count() % kMinute == 0)
    return IntToStr(limit.count() / kMinute) + " min";
  if (limit.count() % 1000 == 0) return IntToStr(limit.count() / 1000) + " s";
  return IntToStr(limit.count()) + " ms";
}

// A count of bytes as the user reads it: "1 KiB", or "100 bytes".
std::string Amount(std::size_t bytes) {
  if (bytes != 0 && bytes % 1024 == 0)
    return IntToStr(static_cast<std::int64_t>(bytes / 1024)) + " KiB";
  return IntToStr(static_cast<std::int64_t>(bytes)) + " bytes";
}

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
  } else if (failure == ConnectionFailure::TimedOut) {
    dialogue.lastReply = "The server did not answer within " + Duration(limit);
  } else {
    dialogue.lastReply = ConnectionFailureText(failure);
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

constexpr std::size_t kCodeLength = 3;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "ddd-": the first line of a reply that goes on over more lines (RFC 959 4.2).
bool OpensMultiLineReply(const std::string& line) {
  return line.size() > kCodeLength && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
         line[kCodeLength] == '-';
}

}  // namespace

bool EndsReply(ReplyRule rule, const std::string& firstLine, const std::string& line) {
  switch (rule) {
    case ReplyRule::SingleLine: return true;
    case ReplyRule::Ftp:
      // RFC 959 4.2: the lines between may be free text (an FTP server's welcome file, say);
      // only the code and a blank end the reply.
      if (OpensMultiLineReply(firstLine)) {
        return line.size() > kCodeLength &&
               line.compare(0, kCodeLength, firstLine, 0, kCodeLength) == 0 &&
               line[kCodeLength] == ' ';
      }
      break;
    case ReplyRule::Smtp: break;
  }
  // RFC 5321 4.2: "-" in fourth place marks a line that is not the last; the last may be the
  // code alone.
  return line.size() <= kCodeLength || line[kCodeLength] != '-';
}

bool EndsReply(const std::string& firstLine, const std::string& line) {
  return EndsReply(ReplyRule::Ftp, firstLine, line);
}

namespace {

std::string ReadReplyInto(CommandDialogue& dialogue, std::vector<std::string>* lines,
                          std::chrono::milliseconds limit) {
  // The whole reply, every line of it, must come within the limit from now.
  StartReplyDeadline(dialogue.input, limit);
  const std::int64_t start = BytesTaken(dialogue.input);
  std::string line, firstLine;
  std::size_t count = 0;
  for (bool first = true;; first = false) {
    const bool whole = ReceiveReplyLine(dialogue, start, line);
    if (!whole) {
      // Too much for one reply: it ended as a broken connection ends it.
      dialogue.lastReply = kTooMuchReply;
      if (lines) lines->clear();
      return "";
    }
    if (lines && !line.empty()) lines->push_back(line);
    ++count;
    if (first) firstLine = line.substr(0, kCodeLength + 1);
    // An empty line inside a multi-line reply may be text of the reply, or the end of input.
    if (EndsReply(dialogue.rule, firstLine, line) ||
        (line.empty() && InputExhausted(dialogue.input)))
      break;
  }
  if (CutOffByFailure(dialogue, limit)) {
    if (lines) lines->clear();
    return "";
  }
  dialogue.lastReply = line;
  if (count > 1)
    TraceNoteOf(TraceNote::ReplyEnded, dialogue.input.handle, line,
                static_cast<std::int64_t>(dialogue.rule));
  return line;
}

// Ends a secure connect that did not get TLS: the reason stays as the last reply.
SocketHandle RefuseWithoutTls(CommandDialogue& dialogue, SocketHandle socket,
                              const std::string& reason) {
  if (!reason.empty()) dialogue.lastReply = reason;
  GracefulClose(socket);
  return kTlsRefused;
}

}  // namespace

std::string ReadReply(CommandDialogue& dialogue) {
  return ReadReply(dialogue, SocketTimeLimits().wait);
}

std::string ReadReply(CommandDialogue& dialogue, std::chrono::milliseconds limit) {
  return ReadReplyInto(dialogue, nullptr, limit);
}

std::string ReadReplyLines(CommandDialogue& dialogue, std::vector<std::string>& lines) {
  lines.clear();
  return ReadReplyInto(dialogue, &lines, SocketTimeLimits().wait);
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
  const SocketHandle socket = OpenTcpConnection(host, steps.port);
  if (socket <= 0) {
    if (!steps.notReached.empty()) dialogue.lastReply = steps.notReached;
    return socket;
  }
  if (steps.tls == DialogueTls::Implicit && !StartTls(socket, host, tls))
    return RefuseWithoutTls(dialogue, socket, TlsFailure(socket));
  AttachTextChannel(socket, dialogue.input, dialogue.output);
  // Replies and retrieved messages are octets (RFC 1939 3): 0x1A is no end mark in them.
  TakeEndMarkAsData(dialogue.input);
  const auto greetingLimit =
      steps.greetingLimit.count() > 0 ? steps.greetingLimit : SocketTimeLimits().wait;
  if (ReplyCode(dialogue, greetingLimit) != steps.greetingCode) {
    GracefulClose(socket);
    return kGreetingRefused;
  }
  const auto refuseLogin = [socket] {
    GracefulClose(socket);
    return kLoginRefused;
  };
  if (steps.afterGreeting && !steps.afterGreeting()) return refuseLogin();
  if (steps.tls == DialogueTls::Upgrade) {
    // Asked for TLS, the client never goes on without it (curl CVE-2021-22946); the server's
    // refusal is then the reason.
    if (steps.offered && !steps.offered())
      return RefuseWithoutTls(dialogue, socket, steps.notOffered);
    if (SendCommand(dialogue, steps.upgrade.text) != steps.upgrade.code)
      return RefuseWithoutTls(dialogue, socket, "");
    if (!UpgradeDialogue(dialogue, host, tls)) return RefuseWithoutTls(dialogue, socket, "");
    if (steps.afterGreeting && !steps.afterGreeting()) return refuseLogin();
  }
  for (const LoginCommand& login : steps.logins) {
    if (!login.shown.empty()) TraceNoteOf(TraceNote::Masked, socket, login.shown);
    if (SendCommand(dialogue, login.text) != login.code) return refuseLogin();
  }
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
                          .tls = implicit ? DialogueTls::Implicit : DialogueTls::Upgrade,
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
  // A NUL would end the text early for a server that reads C strings.
  const std::size_t found = text.find_first_of(std::string("\r\n\0", 3));
  if (found == std::string::npos) return false;
  dialogue.lastReply =
      "The " + field + (text[found] == '\0' ? " holds a NUL" : " holds a line break");
  return true;
}

std::string ConnectionFailureText(ConnectionFailure failure) {
  const TimeLimits& limits = SocketTimeLimits();
  switch (failure) {
    case ConnectionFailure::None: break;
    case ConnectionFailure::TimedOut:
      return "The server did not answer within " + Duration(limits.wait);
    case ConnectionFailure::TooSlow:
      return "The server sent less than " + Amount(limits.lowSpeedBytes) + " in " +
             Duration(limits.lowSpeedTime);
    case ConnectionFailure::Broken: return "The connection broke off";
  }
  return "";
}

std::string SendStallText(SocketHandle socket) {
  if (HowConnectionStalled(socket) != StalledWait::Room) return "";
  const TimeLimits& limits = SocketTimeLimits();
  if (HowConnectionFailed(socket) == ConnectionFailure::TooSlow)
    return "The server took less than " + Amount(limits.lowSpeedBytes) + " in " +
           Duration(limits.lowSpeedTime);
  return "The server took no data for " + Duration(limits.wait);
}

bool NoteConnectionFailure(CommandDialogue& dialogue) {
  return NoteFailure(dialogue, SocketTimeLimits().wait);
}

void EndDialogue(CommandDialogue& dialogue, const std::string& command) {
  // A dead connection is not waited on: the command goes out if the socket still takes it.
  if (NoteConnectionFailure(dialogue)) {
    SendLine(dialogue, command);
  } else {
    SendCommand(dialogue, command);  // read, not judged
    // The reply to QUIT ends the exchange: a server that keeps the connection open after the
    // client's close is not waited for.
    MarkExchangeComplete(dialogue.output.handle);
  }
  CloseStream(dialogue.output);
}

}  // namespace telwire
