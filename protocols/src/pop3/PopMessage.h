#pragma once
// A message as a POP3 server sends it (RFC 1939 3, 5, 7): the reply that opens it and the
// size it announces, the dot that byte-stuffs a line, the line "." that ends it; and the
// message count of STAT.

#include <cstdint>
#include <string>
#include <string_view>

#include "telwire/CommandDialogue.h"
#include "telwire/Outcome.h"

namespace telwire::pop3 {

inline constexpr char kPositive = '+';

/// A multi-line response's bytes as they cross, up to the line "." that ends it: "." and
/// CR LF, or "." and a lone LF from a server that ends its lines so. The dot that byte-stuffs
/// a line is dropped; every other byte is kept as it came.
class MessageLines {
 public:
  /// Takes bytes from the front of the view, what they hold of the message appended to out, up
  /// to the end of the final line; gives how many were taken (the bytes after it stay).
  std::size_t Take(std::string_view bytes, std::string& out);
  /// The same for one whole line without its line end, as a line reader gives it (its end
  /// taken as CR LF); true at the final line.
  bool TakeLine(std::string_view line, std::string& out);
  /// Whether the final line was taken.
  bool Ended() const { return ended_; }

 private:
  enum class State : std::uint8_t { LineStart, Middle, Dot, DotCR };
  bool TakeAtLineStart(char c, std::string& out);
  State state_ = State::LineStart;
  bool ended_ = false;
};

/// The command that brings a message (RETR, TOP), which must get "+"; the message is then a
/// bulk transfer under the low-speed limit, and the trace is told that it begins and the size
/// the reply announced.
Outcome StartRetrieval(CommandDialogue& server, const std::string& command, std::string_view what);
/// Tells the trace the retrieval ended: its size (-1 where the caller read it), cut when it
/// ended before its final line.
void EndRetrieval(const CommandDialogue& server, bool cut, std::int64_t size);

/// STAT (RFC 1939 5), which must get "+"; the count is then MessageCount of its reply.
Outcome AskMessageCount(CommandDialogue& server, std::int32_t& count);
/// The message count of a STAT reply: the digits after its first blank (and any blanks behind
/// it), 0 when none stand there, the largest 32-bit value when too large; -1 with no blank.
std::int32_t MessageCount(std::string_view reply);
/// The size of the mailbox in octets that a STAT reply gives after the count ("+OK nn mm"),
/// which the client does not need; -1 when the reply is not of that form.
std::int64_t MailboxOctets(std::string_view reply);
/// The size a positive reply to RETR announces ("+OK 1234 octets", which RFC 1939 does not fix
/// but many servers send), or -1.
std::int64_t AnnouncedOctets(std::string_view reply);

}  // namespace telwire::pop3
