#include "telwire/PopSock.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "common/AsciiText.h"
#include "telwire/CommandDialogue.h"

namespace telwire {
namespace {

constexpr Port kPopPort = 110;
constexpr Port kPop3sPort = 995;
constexpr char kPositive = '+';
// A retrieved message larger than this is cut off: the text is held whole in memory.
constexpr std::size_t kMessageLimit = std::size_t{256} * 1024 * 1024;
constexpr const char* kNotReached = "The POP3 server could not be reached";

// The POP3 client's one dialogue, for the whole run.
CommandDialogue dialogue{.rule = ReplyRule::SingleLine};

// Ends the retrieval as a broken connection would, saying why.
void CutOffTooMuch() {
  LimitInput(dialogue.input, 0);
  dialogue.lastReply = kTooMuchReply;
}

// The lines of a multi-line response up to the line ".", each followed by CR LF, with the dot
// that byte-stuffs a line removed (RFC 1939 3). The text so far when the input ends first,
// which cut tells. The cap counts the text kept and, apart, every byte taken from the wire.
std::string CollectMessage(bool& cut) {
  SocketTextStream& input = dialogue.input;
  const std::int64_t start = BytesTaken(input);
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
      dialogue.lastReply = kTooMuchReply;  // the input is cut off
      break;
    }
    if (line == ".") break;
    const std::size_t stuffing = !line.empty() && line[0] == '.' ? 1 : 0;
    if (text.size() + line.size() - stuffing + 2 > kMessageLimit) {
      CutOffTooMuch();
      break;
    }
    text.append(line, stuffing, std::string::npos);
    text += "\r\n";
  }
  NoteConnectionFailure(dialogue);  // a message cut off by a failure says so
  return text;
}

// RFC 1939 7: USER and PASS, each answered "+OK". A line break would let the caller's text
// add commands of its own: it is refused before anything is sent.
std::vector<LoginCommand> Login(const std::string& user, const std::string& password) {
  return {{"USER " + user, kPositive, "user name"},
          {"PASS " + password, kPositive, "password", "PASS ****"}};
}

}  // namespace

SocketHandle PopConnect(const std::string& host, const std::string& user,
                        const std::string& password) {
  return ConnectDialogue(dialogue, host,
                         {.port = kPopPort,
                          .greetingCode = kPositive,
                          .logins = Login(user, password),
                          .notReached = kNotReached});
}

SocketHandle PopConnectSecure(const std::string& host, const std::string& user,
                              const std::string& password, PopSecurity security,
                              const TlsOptions& tls) {
  const bool implicit = security == PopSecurity::kImplicitTls;
  return ConnectDialogue(dialogue, host,
                         {.port = implicit ? kPop3sPort : kPopPort,
                          .greetingCode = kPositive,
                          .tls = implicit ? DialogueTls::Implicit : DialogueTls::Upgrade,
                          .upgrade = {"STLS", kPositive},  // RFC 2595 4
                          .logins = Login(user, password),
                          .notReached = kNotReached},
                         tls);
}

std::int32_t PopMessageCount() {
  if (SendCommand(dialogue, "STAT") != kPositive) return -1;
  return TakeMessageCount(dialogue.lastReply);
}

std::string PopRetrieve(std::int32_t number) {
  SendLine(dialogue, "RETR " + std::to_string(number));
  if (ReplyCode(dialogue) != kPositive) return "";
  // The message is a bulk transfer: bounded by the low-speed limit, not by one reply's time.
  EnableLowSpeedLimit(dialogue.input.handle);
  TraceNoteOf(TraceNote::RetrievalStarted, dialogue.input.handle, {},
              PopAnnouncedOctets(dialogue.lastReply));
  bool cut;
  std::string text = CollectMessage(cut);
  TraceNoteOf(TraceNote::RetrievalEnded, dialogue.input.handle, cut ? "cut" : "",
              static_cast<std::int64_t>(text.size()));
  // Over TLS the end of a message is its final "." within the protected stream; a message
  // without it was cut, and is never given as if it were whole.
  const SocketHandle socket = dialogue.input.handle;
  const std::string failure = TlsFailure(socket);
  if (cut && (IsSecure(socket) || !failure.empty())) {
    dialogue.lastReply = failure.empty() ? "The message ended before its final \".\"" : failure;
    return "";
  }
  return text;
}

void PopQuit() { EndDialogue(dialogue, "QUIT"); }

std::string PopLastReply() { return LastReply(dialogue); }

std::int64_t PopAnnouncedOctets(const std::string& reply) {
  // RFC 1939 does not fix the text after "+OK"; many servers say "+OK 1234 octets".
  const std::size_t words = reply.find(" octets");
  if (words == std::string::npos) return -1;
  std::size_t start = words;
  while (start > 0 && IsDigit(reply[start - 1])) --start;
  if (start == words || words - start > 18) return -1;
  std::int64_t octets = 0;
  for (std::size_t i = start; i < words; ++i) octets = octets * 10 + (reply[i] - '0');
  return octets;
}

// RFC 1939 5: "+OK nn mm".
std::int32_t TakeMessageCount(const std::string& reply) {
  const std::size_t blank = reply.find(' ');
  if (blank == std::string::npos) return -1;
  constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
  std::int32_t count = 0;
  for (std::size_t i = reply.find_first_not_of(' ', blank); i < reply.size() && IsDigit(reply[i]);
       ++i) {
    const int digit = reply[i] - '0';
    if (count > (kLargest - digit) / 10) return kLargest;
    count = count * 10 + digit;
  }
  return count;
}

}  // namespace telwire
