#include "pop3/PopMessage.h"

#include <cstring>
#include <limits>

#include "telwire/AsciiText.h"

namespace telwire::pop3 {
namespace {

std::size_t SkipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

std::size_t SkipDigits(std::string_view text, std::size_t at) {
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at;
}

}  // namespace

std::size_t MessageLines::Take(std::string_view bytes, std::string& out) {
  std::size_t at = 0;
  while (at < bytes.size() && !ended_) {
    if (state_ == State::Middle) {
      // The rest of the line goes at once.
      const void* lf = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
      const std::size_t stop =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1
             : bytes.size();
      out.append(bytes.data() + at, stop - at);
      if (lf) state_ = State::LineStart;
      at = stop;
      continue;
    }
    ended_ = TakeAtLineStart(bytes[at++], out);
  }
  return at;
}

bool MessageLines::TakeLine(std::string_view line, std::string& out) {
  if (state_ != State::LineStart || ended_) {
    Take(line, out);
    Take("\r\n", out);
    return ended_;
  }
  // A line at a time, without looking at each byte: only its first one can be a dot.
  if (line == ".") return ended_ = true;
  out.append(line.substr(!line.empty() && line[0] == '.' ? 1 : 0)).append("\r\n");
  return false;
}

// One byte at the start of a line, or just after its leading "."; true at the final line.
bool MessageLines::TakeAtLineStart(char c, std::string& out) {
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
      out += '\r';
      break;
    case State::Middle: break;
  }
  out += c;
  state_ = c == '\n' ? State::LineStart : State::Middle;
  return false;
}

Outcome StartRetrieval(CommandDialogue& server, const std::string& command, std::string_view what) {
  Outcome step = Command(server, command, kPositive, what);
  if (!step) return step;
  const SocketHandle socket = server.input.handle;
  // The message is a bulk transfer: bounded by the low-speed limit, not by one reply's time.
  EnableLowSpeedLimit(socket);
  TraceNoteOf(TraceNote::RetrievalStarted, socket, {}, AnnouncedOctets(step.serverReply));
  return step;
}

void EndRetrieval(const CommandDialogue& server, bool cut, std::int64_t size) {
  TraceNoteOf(TraceNote::RetrievalEnded, server.input.handle, cut ? "cut" : "", size);
}

Outcome AskMessageCount(CommandDialogue& server, std::int32_t& count) {
  count = -1;
  Outcome stat = Command(server, "STAT", kPositive, "STAT");
  if (stat) count = MessageCount(stat.serverReply);
  return stat;
}

// RFC 1939 5: "+OK nn mm".
std::int32_t MessageCount(std::string_view reply) {
  const std::size_t blank = reply.find(' ');
  if (blank == std::string_view::npos) return -1;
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

std::int64_t MailboxOctets(std::string_view reply) {
  std::size_t at = reply.find(' ');
  if (at == std::string_view::npos) return -1;
  const std::size_t count = SkipBlanks(reply, at);
  at = SkipDigits(reply, count);
  if (at == count || at == reply.size() || reply[at] != ' ') return -1;
  const std::size_t size = SkipBlanks(reply, at);
  const std::size_t end = SkipDigits(reply, size);
  if (end == size || end - size > 18) return -1;
  std::int64_t octets = 0;
  for (std::size_t i = size; i < end; ++i) octets = octets * 10 + (reply[i] - '0');
  return octets;
}

std::int64_t AnnouncedOctets(std::string_view reply) {
  // RFC 1939 does not fix the text after "+OK"; many servers say "+OK 1234 octets".
  const std::size_t words = reply.find(" octets");
  if (words == std::string_view::npos) return -1;
  std::size_t start = words;
  while (start > 0 && IsDigit(reply[start - 1])) --start;
  if (start == words || words - start > 18) return -1;
  std::int64_t octets = 0;
  for (std::size_t i = start; i < words; ++i) octets = octets * 10 + (reply[i] - '0');
  return octets;
}

}  // namespace telwire::pop3
