#pragma once
// Where a reply of the command-reply protocols ends: the rule of the dialogue that reads it,
// and of the transcript that explains it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "telwire/Export.h"

namespace telwire {

/// Where a protocol's reply ends.
enum class ReplyRule : std::uint8_t {
  /// RFC 959 4.2: a reply opened by a code and "-" ("220-") ends at the line that begins with
  /// the same code and a blank, whatever the lines between hold (a welcome file, indented
  /// lines); any other reply ends at the first line without "-" in fourth place.
  Ftp,
  /// RFC 5321 4.2: every line but the last has "-" in fourth place; the last is the code alone
  /// or the code, a blank and text.
  Smtp,
  /// RFC 1939 3: a status line is the whole reply.
  SingleLine,
};

/// A reply line's code: three digits (RFC 959 4.2, RFC 5321 4.2).
inline constexpr std::size_t kReplyCodeLength = 3;

/// Whether the line ends the reply that began with firstLine, by the rule.
TELWIRE_API bool EndsReply(ReplyRule rule, const std::string& firstLine, const std::string& line);
/// EndsReply by the FTP rule, which also reads SMTP's "ddd " and POP3's status lines.
TELWIRE_API bool EndsReply(const std::string& firstLine, const std::string& line);

}  // namespace telwire
