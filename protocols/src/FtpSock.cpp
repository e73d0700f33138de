#include "telwire/FtpSock.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "telwire/CommandDialogue.h"
#include "telwire/Conversion.h"

namespace telwire {
namespace {

constexpr Port kFtpPort = 21;
constexpr std::size_t kReplyCodeLength = 3;  // the forward search starts just behind it
constexpr std::size_t kDigitsTaken = 3;      // at most this many characters per number

// The FTP client's one dialogue, for the whole run of the program.
CommandDialogue dialogue;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The address text of a passive reply line: from its first decimal digit behind the reply
// code up to, but not including, its last two characters, which in RFC 959's form of the 227
// reply are ")." after the six numbers. False when no digit stands there.
bool CutAddressText(const std::string& line, std::string& address) {
  if (line.size() < kReplyCodeLength + 2) return false;
  const auto searched = line.begin() + static_cast<std::ptrdiff_t>(line.size() - 1);
  const auto first = std::find_if(line.begin() + kReplyCodeLength, searched, IsDigit);
  if (first == searched) return false;
  const std::size_t begin = static_cast<std::size_t>(first - line.begin());
  address = line.substr(begin, std::max<std::size_t>(line.size() - 2, begin) - begin);
  return true;
}

std::string DottedQuad(IPv4Address address) {
  std::array<unsigned char, 4> octets;
  std::memcpy(octets.data(), &address, sizeof address);
  return IntToStr(octets[0]) + "." + IntToStr(octets[1]) + "." + IntToStr(octets[2]) + "." +
         IntToStr(octets[3]);
}

// The passive data connection goes to the server the control connection reached, whatever
// host the 227 reply names: trusting that host would let a server aim this client at any
// machine (the "FTP bounce" of RFC 2577).
SocketHandle OpenDataConnection(Port port) {
  const IPv4Address server = PeerAddress(dialogue.output.handle);
  if (server == 0) return -1;
  return OpenTcpConnection(DottedQuad(server), port);
}

// RFC 4217 9, 10.2: the data connection's TLS resumes the control connection's session (a
// server may insist on it), the server being the same. A server that accepts the command
// answers it now; after a failed handshake its completion reply follows as well.
bool ProtectDataConnection(SocketHandle data) {
  if (StartTlsResuming(data, dialogue.output.handle)) return true;
  const std::string failure = TlsFailure(data);
  GracefulClose(data);
  if (ReplyCode(dialogue) == '1') ReplyCode(dialogue);
  dialogue.lastReply = failure;
  return false;
}

SocketHandle StartTransfer(const std::string& word, const std::string& name) {
  if (RefuseLineBreak(dialogue, name, "file name")) return -1;
  // RFC 959 3.1.1.1: the default type is ASCII, in which a server rewrites line ends; files
  // must cross byte for byte.
  if (SendCommand(dialogue, "TYPE I") != '2') return -1;
  if (SendCommand(dialogue, "PASV") != '2') return -1;
  Port port;
  if (!PassivePort(LastReply(dialogue), port)) return -1;

  // The reply to the transfer command comes once the data connection is open (RFC 959 3.2).
  SendLine(dialogue, word + name);
  const SocketHandle data = OpenDataConnection(port);
  if (data > 0 && IsSecure(dialogue.output.handle) && !ProtectDataConnection(data)) return -1;
  if (ReplyCode(dialogue) == '1') return data;
  GracefulClose(data);
  return -1;
}

}  // namespace

SocketHandle FtpConnect(const std::string& host, const std::string& user,
                        const std::string& password) {
  if (RefuseLineBreak(dialogue, user, "user name") ||
      RefuseLineBreak(dialogue, password, "password"))
    return -3;
  const SocketHandle socket = OpenDialogue(dialogue, host, kFtpPort, '2',
                                           {{"USER " + user, '3'}, {"PASS " + password, '2'}});
  if (socket == -1) dialogue.lastReply = "Server not found";
  return socket;
}

SocketHandle FtpConnectSecure(const std::string& host, const std::string& user,
                              const std::string& password, const TlsOptions& tls) {
  if (RefuseLineBreak(dialogue, user, "user name") ||
      RefuseLineBreak(dialogue, password, "password"))
    return -3;
  // RFC 4217 4, 8, 9: AUTH TLS, then the login, then no buffering and protected data.
  const SocketHandle socket = OpenSecureDialogue(
      dialogue, host, kFtpPort, '2', "AUTH TLS", '2',
      {{"USER " + user, '3'}, {"PASS " + password, '2'}, {"PBSZ 0", '2'}, {"PROT P", '2'}}, tls);
  if (socket == -1) dialogue.lastReply = "Server not found";
  return socket;
}

void FtpQuit() {
  SendCommand(dialogue, "QUIT");
  CloseStream(dialogue.output);
}

SocketHandle FtpStartStore(const std::string& name) { return StartTransfer("STOR ", name); }

SocketHandle FtpStartRetrieve(const std::string& name) { return StartTransfer("RETR ", name); }

bool FtpFinishTransfer(SocketHandle data) {
  const std::string failure = TlsFailure(data);
  GracefulClose(data);
  const bool completed = ReplyCode(dialogue) == '2';
  if (failure.empty()) return completed;
  dialogue.lastReply = failure;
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

std::int32_t TakeLastNumber(std::string& text) {
  // With no comma the search ends at the start of the text, never before it.
  const std::size_t comma = text.rfind(',');
  const std::size_t digits = comma == std::string::npos ? 0 : comma + 1;
  const std::int32_t number = StrToInt(text.substr(digits, kDigitsTaken));
  text.resize(comma == std::string::npos ? 0 : comma);
  return number;
}

}  // namespace telwire
