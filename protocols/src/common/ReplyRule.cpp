#include "telwire/ReplyRule.h"

#include "telwire/AsciiText.h"

namespace telwire {
namespace {

// "ddd-": the first line of a reply that goes on over more lines (RFC 959 4.2).
bool OpensMultiLineReply(const std::string& line) {
  return line.size() > kReplyCodeLength && IsDigit(line[0]) && IsDigit(line[1]) &&
         IsDigit(line[2]) && line[kReplyCodeLength] == '-';
}

}  // namespace

bool EndsReply(ReplyRule rule, const std::string& firstLine, const std::string& line) {
  switch (rule) {
    case ReplyRule::SingleLine: return true;
    case ReplyRule::Ftp:
      // RFC 959 4.2: the lines between may be free text (an FTP server's welcome file, say);
      // only the code and a blank end the reply.
      if (OpensMultiLineReply(firstLine)) {
        return line.size() > kReplyCodeLength &&
               line.compare(0, kReplyCodeLength, firstLine, 0, kReplyCodeLength) == 0 &&
               line[kReplyCodeLength] == ' ';
      }
      break;
    case ReplyRule::Smtp: break;
  }
  // RFC 5321 4.2: "-" in fourth place marks a line that is not the last; the last may be the
  // code alone.
  return line.size() <= kReplyCodeLength || line[kReplyCodeLength] != '-';
}

bool EndsReply(const std::string& firstLine, const std::string& line) {
  return EndsReply(ReplyRule::Ftp, firstLine, line);
}

}  // namespace telwire
