#include "telwire/MailboxReading.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "common/AsciiText.h"
#include "common/SecretText.h"
#include "telwire/PopSock.h"

namespace telwire {
namespace {

constexpr char kPositive = '+';
constexpr std::size_t kPiece = 64 * 1024;

Outcome NotOpen() { return Failed(OutcomeKind::BadInput, "The mailbox session is not open"); }

// A message's bytes as they cross, unstuffed (RFC 1939 3), up to the line "." that ends it:
// "." and CR LF, or "." and a lone LF from a server that ends its lines so.
class MessageData {
 public:
  explicit MessageData(const ByteSink& sink) : sink_(sink) {}

  // Takes what the stream's buffer holds; true once the final line was taken (the bytes after
  // it stay for the next reply).
  bool Take(SocketTextStream& input) {
    const char* const buffer = input.buffer.data();
    int at = input.position;
    while (at < input.end) {
      const char c = buffer[at];
      if (state_ == State::Middle) {
        // The rest of the line goes at once.
        const void* lf = std::memchr(buffer + at, '\n', static_cast<std::size_t>(input.end - at));
        const int stop =
            lf ? static_cast<int>(static_cast<const char*>(lf) - buffer) + 1 : input.end;
        out_.append(buffer + at, static_cast<std::size_t>(stop - at));
        if (lf) state_ = State::LineStart;
        at = stop;
        continue;
      }
      ++at;
      if (TakeAtLineStart(c)) {
        input.position = at;
        return true;
      }
    }
    input.position = at;
    return false;
  }

  // Gives what is collected to the sink; false when the sink refuses it.
  bool Deliver(bool all) {
    if (out_.empty() || (!all && out_.size() < kPiece)) return true;
    const bool taken = sink_(out_);
    out_.clear();
    return taken;
  }

 private:
  enum class State : std::uint8_t { LineStart, Middle, Dot, DotCR };

  // One byte at the start of a line, or just after its leading "."; true at the final line.
  bool TakeAtLineStart(char c) {
    switch (state_) {
      case State::LineStart:
        if (c == '.') {
          state_ = State::Dot;
          return false;
        }
        break;
      case State::Dot:
        if (c == '\n') return true;
        if (c == '\r') {
          state_ = State::DotCR;
          return false;
        }
        break;  // the stuffing dot is dropped
      case State::DotCR:
        if (c == '\n') return true;
        out_ += '\r';
        break;
      case State::Middle: break;
    }
    out_ += c;
    state_ = c == '\n' ? State::LineStart : State::Middle;
    return false;
  }

  const ByteSink& sink_;
  std::string out_;
  State state_ = State::LineStart;
};

// How a listing ended.
enum class ListingEnd : std::uint8_t { Whole, Cut, TooManyLines, TooManyBytes };

// The lines of a multi-line response up to ".", unstuffed, each to the handler, within the
// session's caps. Cut when the input ended first or a line passed the dialogue's cap.
template <typename Handler>
ListingEnd ReadListing(MailboxSession& session, Handler handle) {
  SocketTextStream& input = session.server.dialogue.input;
  const ListingLimits& limits = session.listing;
  const std::int64_t start = BytesTaken(input);
  std::string line;
  for (std::size_t lines = 0;; ++lines) {
    if (InputExhausted(input)) return ListingEnd::Cut;
    // Within a line's length of the cap, a line refused is one that passes it.
    const bool nearCap =
        static_cast<std::uint64_t>(BytesTaken(input) - start) + kReplyLineLimit + 2 > limits.bytes;
    if (!ReceiveCappedLine(input, start, limits.bytes, line, kReplyLineLimit)) {
      const bool failed = HowConnectionFailed(input.handle) != ConnectionFailure::None;
      return nearCap && !failed ? ListingEnd::TooManyBytes : ListingEnd::Cut;
    }
    if (line == ".") return ListingEnd::Whole;
    if (lines == limits.lines) return ListingEnd::TooManyLines;
    handle(!line.empty() && line[0] == '.' ? line.substr(1) : line);
  }
}

// RFC 1939 7: a unique-id is 1 to 70 characters in the range 0x21 to 0x7E.
bool IsUniqueId(std::string_view id) {
  return !id.empty() && id.size() <= 70 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// "n rest": the message number, and where the rest begins; false when it is not so.
bool ReadNumber(const std::string& line, std::int32_t& number, std::size_t& rest) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  std::size_t at = 0;
  for (; at < line.size() && IsDigit(line[at]); ++at) {
    value = value * 10 + (line[at] - '0');
    if (value > kLargest) return false;
  }
  if (at == 0 || at >= line.size() || line[at] != ' ') return false;
  number = static_cast<std::int32_t>(value);
  rest = line.find_first_not_of(' ', at);
  return rest != std::string::npos;
}

// The octet count from the position to the end of the line (or a blank).
bool ReadSize(const std::string& line, std::size_t at, std::uint64_t& size) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const std::size_t start = at;
  size = 0;
  for (; at < line.size() && IsDigit(line[at]); ++at) {
    const auto digit = static_cast<std::uint64_t>(line[at] - '0');
    if (size > (kLargest - digit) / 10) return false;
    size = size * 10 + digit;
  }
  return at > start && (at == line.size() || line[at] == ' ');
}

// The listing's outcome: Ok, a line that is not as RFC 1939 writes it, or the way it ended.
// A listing that did not end in order ends the session: the rest of it is still on the way.
Outcome ListingOutcome(MailboxSession& session, ListingEnd end, bool wellFormed, const char* what) {
  const std::string listing = "The server's " + std::string(what);
  Outcome outcome = Succeeded();
  switch (end) {
    case ListingEnd::Whole:
      if (!wellFormed)
        return Failed(OutcomeKind::BadReply, listing + " holds a line of another form");
      return outcome;
    case ListingEnd::Cut: outcome = NoReplyOutcome(session.server, what); break;
    case ListingEnd::TooManyLines:
      outcome = Failed(OutcomeKind::TooMuch, listing + " holds more than " +
                                                 std::to_string(session.listing.lines) + " lines");
      break;
    case ListingEnd::TooManyBytes:
      outcome = Failed(OutcomeKind::TooMuch,
                       listing + " passes " + std::to_string(session.listing.bytes) + " bytes");
      break;
  }
  DropServerDialogue(session.server);
  return outcome;
}

// A message that did not end in order ends the session too: what is left of it is still on
// the way, and no reply after it could be matched to its command.
Outcome CutMessage(MailboxSession& session, Outcome outcome) {
  TraceNoteOf(TraceNote::RetrievalEnded, session.server.dialogue.input.handle, "cut", -1);
  DropServerDialogue(session.server);
  return outcome;
}

// The command (RETR, TOP) and the message it brings, to the sink; see RetrieveMessage.
Outcome ReadMessage(MailboxSession& session, const std::string& command, std::int32_t number,
                    const ByteSink& sink) {
  if (!session.server.open) return NotOpen();
  Outcome step = Command(session.server, command, kPositive, "message " + std::to_string(number));
  if (!step) return step;
  SocketTextStream& input = session.server.dialogue.input;
  // The message is a bulk transfer: bounded by the low-speed limit, not by one reply's time.
  EnableLowSpeedLimit(input.handle);
  TraceNoteOf(TraceNote::RetrievalStarted, input.handle, {}, PopAnnouncedOctets(step.serverReply));
  MessageData data(sink);
  for (;;) {
    if (InputExhausted(input)) {
      return CutMessage(session,
                        EndedOutcome(input.handle, "reading message " + std::to_string(number)));
    }
    const bool ended = data.Take(input);
    if (!data.Deliver(ended)) {
      return CutMessage(session,
                        Failed(OutcomeKind::LocalFile, "The message could not be written"));
    }
    if (ended) {
      // The message's lines went to the sink, not the trace: the trace is told of the line
      // that ended it, so that a transcript knows the dialogue goes on.
      Trace(TraceKind::Received, input.handle, ".");
      TraceNoteOf(TraceNote::RetrievalEnded, input.handle, {}, -1);
      return step;
    }
  }
}

// CAPA (RFC 2449 5): whether the server takes AUTH PLAIN. A server without CAPA takes USER
// and PASS; one that breaks off its list ends the login.
Outcome AsksForSaslPlain(MailboxSession& session, bool& offered) {
  offered = false;
  Outcome capa = Command(session.server, "CAPA", kPositive, "CAPA");
  if (capa.kind == OutcomeKind::RefusedByServer) return Succeeded();
  if (!capa) return capa;
  // Each line is judged as it comes: nothing of a list however long is held.
  const ListingEnd end = ReadListing(session, [&](const std::string& line) {
    offered = offered || CapaOffersSasl({line}, "PLAIN");
  });
  if (end != ListingEnd::Whole) {
    offered = false;
    return ListingOutcome(session, end, true, "CAPA");
  }
  return Succeeded();
}

// AUTH PLAIN (RFC 5034 4) with the credentials of RFC 4616 2 as its initial response, or, when
// the command would pass the 255 octets RFC 5034 4 allows, after the server's "+ " go-ahead.
Outcome LogInWithSaslPlain(MailboxSession& session, const std::string& user,
                           const std::string& password) {
  constexpr std::size_t kLongestCommand = 255;
  const SocketHandle socket = session.server.dialogue.output.handle;
  const char* what = "the credentials";
  // Every text that holds the password or its encoding is wiped once sent.
  SecretText plain, command;
  PlainCredentials(plain, user, password);
  EncodedCommand(command, "AUTH PLAIN ", plain.text);
  if (command.text.size() + 2 <= kLongestCommand) {
    TraceNoteOf(TraceNote::Masked, socket, "AUTH PLAIN ****");
    return Command(session.server, command.text, kPositive, what);
  }
  Outcome step = Command(session.server, "AUTH PLAIN", kPositive, what);
  if (!step) return step;
  SecretText answer;
  EncodedCommand(answer, "", plain.text);
  TraceNoteOf(TraceNote::Masked, socket, "****");
  return Command(session.server, answer.text, kPositive, what);
}

}  // namespace

bool CapaOffersSasl(const std::vector<std::string>& capabilities, std::string_view mechanism) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (const std::string& line : capabilities) {
    // The words of the line, split at blanks: the tag first, then its mechanisms.
    std::vector<std::string_view> words;
    const std::string_view text = line;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t start = text.find_first_not_of(' ', at);
      if (start == std::string_view::npos) break;
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      words.push_back(text.substr(start, end - start));
      at = end;
    }
    if (words.empty() || !same(words[0], "SASL")) continue;
    for (std::size_t i = 1; i < words.size(); ++i)
      if (same(words[i], mechanism)) return true;
  }
  return false;
}

Outcome OpenMailbox(MailboxSession& session, const ServerAddress& address, const std::string& user,
                    const std::string& password, const TlsOptions& tls, MailboxLogin login) {
  Outcome step = CheckLineField(user, "user name");
  if (step) step = CheckLineField(password, "password");
  if (!step) return step;
  session.marked.clear();
  step = OpenServerDialogue(session.server, address, tls, kPositive);
  if (!step) return step;
  if (address.security == Security::Upgrade)
    step = UpgradeServerDialogue(session.server, "STLS", kPositive, tls);
  bool sasl = false;
  if (step && login == MailboxLogin::SaslPlain) step = AsksForSaslPlain(session, sasl);
  if (step && sasl) {
    step = LogInWithSaslPlain(session, user, password);
  } else if (step) {
    // RFC 1939 7: USER and PASS, each answered "+OK".
    step = Command(session.server, "USER " + user, kPositive, "the user name");
    if (step) {
      const SecretText pass("PASS ", password);
      step = Command(session.server, pass.text, kPositive, "the password");
    }
  }
  if (step) return step;
  return EndFailedOpening(session.server, std::move(step), "QUIT", kPositive);
}

Outcome ListMessages(MailboxSession& session, std::vector<MessageSize>& messages) {
  messages.clear();
  if (!session.server.open) return NotOpen();
  Outcome step = Command(session.server, "LIST", kPositive, "LIST");
  if (!step) return step;
  bool wellFormed = true;
  const ListingEnd end = ReadListing(session, [&](const std::string& line) {
    MessageSize message;
    std::size_t rest = 0;
    wellFormed =
        wellFormed && ReadNumber(line, message.number, rest) && ReadSize(line, rest, message.size);
    if (wellFormed) messages.push_back(message);
  });
  Outcome listed = ListingOutcome(session, end, wellFormed, "LIST");
  return listed ? step : listed;
}

Outcome ListMessageIds(MailboxSession& session, std::vector<MessageId>& messages) {
  messages.clear();
  if (!session.server.open) return NotOpen();
  Outcome step = Command(session.server, "UIDL", kPositive, "UIDL");
  if (!step) return step;
  bool wellFormed = true;
  const ListingEnd end = ReadListing(session, [&](const std::string& line) {
    MessageId message;
    std::size_t rest = 0;
    wellFormed = wellFormed && ReadNumber(line, message.number, rest) &&
                 IsUniqueId(std::string_view(line).substr(rest));
    if (!wellFormed) return;
    message.id = line.substr(rest);
    messages.push_back(message);
  });
  Outcome listed = ListingOutcome(session, end, wellFormed, "UIDL");
  return listed ? step : listed;
}

Outcome RetrieveMessage(MailboxSession& session, std::int32_t number, const ByteSink& sink) {
  return ReadMessage(session, "RETR " + std::to_string(number), number, sink);
}

Outcome RetrieveHeaders(MailboxSession& session, std::int32_t number, std::uint32_t bodyLines,
                        const ByteSink& sink) {
  // RFC 1939 7: TOP msg n, the header and the first n lines of the body, as RETR sends them.
  return ReadMessage(session, "TOP " + std::to_string(number) + " " + std::to_string(bodyLines),
                     number, sink);
}

Outcome MarkForDeletion(MailboxSession& session, std::int32_t number) {
  if (!session.server.open) return NotOpen();
  Outcome step = Command(session.server, "DELE " + std::to_string(number), kPositive,
                         "deleting message " + std::to_string(number));
  if (step) session.marked.push_back(number);
  return step;
}

Outcome CloseMailbox(MailboxSession& session, std::size_t& deleted) {
  deleted = 0;
  if (!session.server.open && !session.marked.empty()) {
    session.marked.clear();
    return Failed(OutcomeKind::BrokeOff,
                  "The session ended before QUIT: the server deleted no message");
  }
  // RFC 1939 6: the marked messages go only when QUIT's reply is positive.
  Outcome quit = EndServerDialogue(session.server, "QUIT", kPositive);
  if (quit) deleted = session.marked.size();
  session.marked.clear();
  return quit;
}

}  // namespace telwire
