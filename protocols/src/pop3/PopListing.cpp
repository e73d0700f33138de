#include "pop3/PopListing.h"

#include <algorithm>
#include <limits>

#include "telwire/AsciiText.h"

namespace telwire::pop3 {
namespace {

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

// The words of a line, split at blanks.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace

ListingEnd ReadListing(CommandDialogue& server, const ListingLimits& limits,
                       const std::function<void(const std::string&)>& handle) {
  SocketTextStream& input = server.input;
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

Outcome ListingOutcome(CommandDialogue& server, const ListingLimits& limits, ListingEnd end,
                       bool wellFormed, const char* what) {
  const std::string listing = "The server's " + std::string(what);
  Outcome outcome = Succeeded();
  switch (end) {
    case ListingEnd::Whole:
      if (!wellFormed)
        return Failed(OutcomeKind::BadReply, listing + " holds a line of another form");
      return outcome;
    case ListingEnd::Cut: outcome = NoReplyOutcome(server, what); break;
    case ListingEnd::TooManyLines:
      outcome = Failed(OutcomeKind::TooMuch,
                       listing + " holds more than " + std::to_string(limits.lines) + " lines");
      break;
    case ListingEnd::TooManyBytes:
      outcome = Failed(OutcomeKind::TooMuch,
                       listing + " passes " + std::to_string(limits.bytes) + " bytes");
      break;
  }
  DropServerDialogue(server);
  return outcome;
}

bool ReadSizeLine(const std::string& line, MessageSize& message) {
  std::size_t rest = 0;
  return ReadNumber(line, message.number, rest) && ReadSize(line, rest, message.size);
}

bool ReadIdLine(const std::string& line, MessageId& message) {
  std::size_t rest = 0;
  if (!ReadNumber(line, message.number, rest) || !IsUniqueId(std::string_view(line).substr(rest)))
    return false;
  message.id = line.substr(rest);
  return true;
}

bool OffersSasl(const std::vector<std::string>& capabilities, std::string_view mechanism) {
  for (const std::string& line : capabilities) {
    // The tag first, then its mechanisms.
    const std::vector<std::string_view> words = Words(line);
    if (words.empty() || !EqualNoCase(words[0], "SASL")) continue;
    for (std::size_t i = 1; i < words.size(); ++i)
      if (EqualNoCase(words[i], mechanism)) return true;
  }
  return false;
}

}  // namespace telwire::pop3
