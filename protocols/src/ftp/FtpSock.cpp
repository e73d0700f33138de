#include "telwire/FtpSock.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/AsciiText.h"
#include "telwire/CommandDialogue.h"
#include "telwire/Conversion.h"

namespace telwire {
namespace {

constexpr Port kFtpPort = 21;
constexpr std::size_t kReplyCodeLength = 3;  // the forward search starts just behind it
constexpr std::size_t kDigitsTaken = 3;      // at most this many characters per number
constexpr std::size_t kPassiveNumbers = 6;   // h1,h2,h3,h4,p1,p2
constexpr const char* kDigits = "0123456789";

constexpr const char* kNotFound = "Server not found";

// The FTP client's one dialogue, for the whole run of the program.
CommandDialogue dialogue{.rule = ReplyRule::Ftp};
// The transfer under way is a retrieval.
bool retrieving = false;

// The numbers of a passive reply in parentheses: from the first digit behind an opening
// parenthesis up to the closing one. RFC 959's "(h1,h2,h3,h4,p1,p2)." gives exactly the six
// numbers, and so does the same without the full stop. False when no digit stands in
// parentheses.
bool CutParenthesised(const std::string& line, std::string& address) {
  for (std::size_t open = line.find('(', kReplyCodeLength); open != std::string::npos;
       open = line.find('(', open + 1)) {
    const std::size_t digit = line.find_first_of(kDigits, open + 1);
    const std::size_t close = line.find(')', open + 1);
    if (digit == std::string::npos || close == std::string::npos) return false;
    if (close < digit) continue;  // "(text)" before the numbers
    address = line.substr(digit, close - digit);
    return true;
  }
  return false;
}

// The first run of six comma-separated decimal numbers behind the reply code (blanks may
// follow a comma), as its numbers joined by commas. False when there is none.
bool CutSixNumbers(const std::string& line, std::string& address) {
  for (std::size_t start = kReplyCodeLength; start < line.size(); ++start) {
    if (!IsDigit(line[start]) || IsDigit(line[start - 1])) continue;
    std::string numbers;
    for (std::size_t at = start, count = 1;; ++count) {
      const std::size_t end = std::min(line.find_first_not_of(kDigits, at), line.size());
      numbers.append(line, at, end - at);
      if (count == kPassiveNumbers) {
        address = numbers;
        return true;
      }
      if (end == line.size() || line[end] != ',') break;
      at = line.find_first_not_of(' ', end + 1);
      if (at == std::string::npos || !IsDigit(line[at])) break;
      numbers += ',';
    }
  }
  return false;
}

// The address text of a passive reply line, read as RFC 1123 4.1.2.6 advises: the numbers in
// the parentheses where there are some, else the first run of six numbers behind the code.
bool CutAddressText(const std::string& line, std::string& address) {
  return CutParenthesised(line, address) || CutSixNumbers(line, address);
}

// The passive data connection goes to the server the control connection reached, of either
// family, whatever host a 227 reply names: trusting that host would let a server aim this
// client at any machine (the "FTP bounce" of RFC 2577).
SocketHandle OpenDataConnection(Port port) {
  return OpenTcpConnectionToPeer(dialogue.output.handle, port);
}

// How long a reply may take that comes at once if at all, or can no longer change the result.
std::chrono::milliseconds BriefWait() {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1), SocketTimeLimits().wait);
}

// RFC 4217 9, 10.2: the data connection's TLS resumes the control connection's session (a
// server may insist on it), the server being the same. After a failed handshake the server's
// reply to the command follows, or its completion reply when it had accepted the command.
bool ProtectDataConnection(SocketHandle data) {
  if (StartTlsResuming(data, dialogue.output.handle)) return true;
  const std::string failure = TlsFailure(data);
  GracefulClose(data);
  if (ReplyCode(dialogue, BriefWait()) == kPositivePreliminary) ReplyCode(dialogue, BriefWait());
  dialogue.lastReply = failure;
  return false;
}

// Most servers refuse the command before they take the data connection, and accept it before
// they take the connection's handshake, which then waits for that reply so that a refusal is
// told at once; a few take the handshake first and answer after it.
bool ServerAnswersBeforeHandshake() {
  const SocketTextStream& input = dialogue.input;
  return input.position < input.end || WaitReadable(dialogue.output.handle, BriefWait());
}

// The port of "<d><d><d><port><d>)" at the position: 1 to 65535 in decimal, the delimiter any
// printable character but a digit or a blank.
bool ParseExtendedPort(const std::string& reply, std::size_t at, Port& port) {
  constexpr std::size_t kLongestPort = 5;
  if (reply.size() < at + 3) return false;
  const char delimiter = reply[at];
  if (delimiter <= ' ' || delimiter > '~' || IsDigit(delimiter)) return false;
  if (reply[at + 1] != delimiter || reply[at + 2] != delimiter) return false;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (at += 3; at < reply.size() && IsDigit(reply[at]) && digits < kLongestPort; ++at, ++digits)
    value = value * 10 + static_cast<std::uint32_t>(reply[at] - '0');
  if (digits == 0 || value == 0 || value > 0xFFFF) return false;
  if (reply.size() < at + 2 || reply[at] != delimiter || reply[at + 1] != ')') return false;
  port = static_cast<Port>(value);
  return true;
}

// A command that has the server listen for the data connection, and how its reply names the
// port.
struct PassiveCommand {
  const char* text;
  bool (*port)(const std::string& reply, Port& port);
};

// The passive commands in the order they are tried. On an IPv4 control connection PASV comes
// first, as it always has, and EPSV (RFC 2428 3) follows when the server refuses PASV for
// good; an IPv6 one asks EPSV alone, as PASV names IPv4 addresses only (RFC 2428 1).
std::vector<PassiveCommand> PassiveCommands() {
  if (PeerFamily(dialogue.output.handle) == AddressFamily::IPv6)
    return {{"EPSV", ExtendedPassivePort}};
  return {{"PASV", PassivePort}, {"EPSV", ExtendedPassivePort}};
}

// Has the server listen for the data connection: false when it refuses or names no port.
bool EnterPassiveMode(Port& port) {
  const SocketHandle control = dialogue.output.handle;
  const std::vector<PassiveCommand> commands = PassiveCommands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const char code = SendCommand(dialogue, commands[i].text);
    if (code == kPositiveCompletion) {
      const bool named = commands[i].port(LastReply(dialogue), port);
      if (named) {
        TraceNoteOf(TraceNote::PassivePort, control, commands[i].text, port);
      } else {
        TraceNoteOf(TraceNote::NoPassivePort, control, commands[i].text);
      }
      return named;
    }
    if (code != kPermanentNegative) return false;
    if (i + 1 < commands.size()) TraceNoteOf(TraceNote::PassiveFallback, control);
  }
  return false;
}

SocketHandle StartTransfer(const std::string& word, const std::string& name) {
  if (RefuseLineBreak(dialogue, name, "file name")) return -1;
  // RFC 959 3.1.1.1: the default type is ASCII, in which a server rewrites line ends; files
  // must cross byte for byte.
  if (SendCommand(dialogue, "TYPE I") != kPositiveCompletion) return -1;
  Port port;
  if (!EnterPassiveMode(port)) return -1;

  // The reply to the transfer command comes once the data connection is open (RFC 959 3.2).
  SendLine(dialogue, word + name);
  const SocketHandle data = OpenDataConnection(port);
  const bool secure = data > 0 && IsSecure(dialogue.output.handle);
  const bool handshakeFirst = secure && !ServerAnswersBeforeHandshake();
  if (handshakeFirst && !ProtectDataConnection(data)) return -1;
  if (ReplyCode(dialogue) != kPositivePreliminary) {
    // The server that refused will not serve the data connection: nothing to wait for.
    MarkExchangeComplete(data);
    GracefulClose(data);
    return -1;
  }
  if (secure && !handshakeFirst && !ProtectDataConnection(data)) return -1;
  retrieving = word == "RETR ";
  if (retrieving)
    TraceNoteOf(TraceNote::RetrievalStarted, data, {}, FtpAnnouncedSize(LastReply(dialogue)));
  // The caller's own reads and writes of the file are bounded by the low-speed limit.
  EnableLowSpeedLimit(data);
  return data;
}

// A data connection that failed (timed out, too slow, broken) moved a file cut short, whatever
// the completion reply says: a positive one is replaced by what happened.
bool JudgeCompletion(ConnectionFailure data, char code) {
  if (data == ConnectionFailure::None) return code == kPositiveCompletion;
  if (code == kPositiveCompletion) {
    dialogue.lastReply = data == ConnectionFailure::Broken ? "The data connection broke off"
                                                           : "The data connection timed out";
  }
  return false;
}

// USER and PASS (RFC 959 4.1.1): the user needs code 3, so a server that takes it without a
// password is refused. A line break in either is refused before anything is sent.
std::vector<LoginCommand> Login(const std::string& user, const std::string& password) {
  return {{"USER " + user, kPositiveIntermediate, "user name"},
          {"PASS " + password, kPositiveCompletion, "password", "PASS ****"}};
}

}  // namespace

SocketHandle FtpConnect(const std::string& host, const std::string& user,
                        const std::string& password) {
  return ConnectDialogue(
      dialogue, host, {.port = kFtpPort, .logins = Login(user, password), .notReached = kNotFound});
}

SocketHandle FtpConnectSecure(const std::string& host, const std::string& user,
                              const std::string& password, const TlsOptions& tls) {
  // RFC 4217 4, 8, 9: AUTH TLS, then the login, then no buffering and protected data.
  std::vector<LoginCommand> logins = Login(user, password);
  logins.push_back({"PBSZ 0", kPositiveCompletion});
  logins.push_back({"PROT P", kPositiveCompletion});
  return ConnectDialogue(dialogue, host,
                         {.port = kFtpPort,
                          .tls = DialogueTls::Upgrade,
                          .upgrade = {"AUTH TLS", kPositiveCompletion},
                          .logins = logins,
                          .notReached = kNotFound},
                         tls);
}

void FtpQuit() { EndDialogue(dialogue, "QUIT"); }

SocketHandle FtpStartStore(const std::string& name) { return StartTransfer("STOR ", name); }

SocketHandle FtpStartRetrieve(const std::string& name) { return StartTransfer("RETR ", name); }

bool FtpFinishTransfer(SocketHandle data) {
  const std::string tlsFailure = TlsFailure(data);
  const ConnectionFailure failure = HowConnectionFailed(data);
  if (retrieving) {
    // The caller read the bytes: their count is the caller's.
    const bool cut = failure != ConnectionFailure::None || !tlsFailure.empty();
    TraceNoteOf(TraceNote::RetrievalEnded, data, cut ? "cut" : "", -1);
    retrieving = false;
  }
  GracefulClose(data);
  // After a data connection that stalled the reply cannot change the result: a brief wait.
  const bool stalled =
      failure == ConnectionFailure::TimedOut || failure == ConnectionFailure::TooSlow;
  const bool completed =
      JudgeCompletion(failure, stalled ? ReplyCode(dialogue, BriefWait()) : ReplyCode(dialogue));
  if (tlsFailure.empty()) return completed;
  dialogue.lastReply = tlsFailure;
  return false;
}

std::string FtpLastReply() { return LastReply(dialogue); }

bool PassivePort(const std::string& reply, Port& port) {
  std::string address;
  if (!CutAddressText(reply, address)) return false;
  // h1,h2,h3,h4,p1,p2 needs two commas at least before the port can be taken.
  if (std::count(address.begin(), address.end(), ',') < 2) return false;
  const std::int32_t p2 = TakeLastNumber(address);
  const std::int32_t p1 = TakeLastNumber(address);
  port = static_cast<Port>(static_cast<std::uint32_t>(p2 + 256 * p1) & 0xFFFF);
  return true;
}

std::int64_t FtpAnnouncedSize(const std::string& reply) {
  const std::size_t open = reply.rfind('(');
  if (open == std::string::npos) return -1;
  const std::size_t words = reply.find(" bytes)", open);
  if (words == std::string::npos || words == open + 1 || words - open - 1 > 18) return -1;
  std::int64_t size = 0;
  for (std::size_t i = open + 1; i < words; ++i) {
    if (!IsDigit(reply[i])) return -1;
    size = size * 10 + (reply[i] - '0');
  }
  return size;
}

bool ExtendedPassivePort(const std::string& reply, Port& port) {
  // RFC 2428 3: "(<d><d><d><port><d>)", the delimiter <d> a printable character; the protocol
  // and address fields stay empty, as the data connection goes to the control connection's
  // server.
  for (std::size_t open = reply.find('(', kReplyCodeLength); open != std::string::npos;
       open = reply.find('(', open + 1)) {
    if (ParseExtendedPort(reply, open + 1, port)) return true;
  }
  return false;
}

std::int32_t TakeLastNumber(std::string& text) {
  // With no comma the search ends at the start of the text, never before it.
  const std::size_t comma = text.rfind(',');
  const std::size_t digits = comma == std::string::npos ? 0 : comma + 1;
  const std::int32_t number = StrToInt(text.substr(digits, kDigitsTaken));
  text.resize(comma == std::string::npos ? 0 : comma);
  return number;
}

}  // namespace telwire
