#include "ftp/FtpReplies.h"

#include <algorithm>
#include <limits>

#include "telwire/AsciiText.h"
#include "telwire/Conversion.h"
#include "telwire/FileTransfer.h"
#include "telwire/FtpSock.h"
#include "telwire/ReplyRule.h"

namespace telwire {
namespace {

constexpr std::size_t kDigitsTaken = 3;     // at most this many characters per number
constexpr std::size_t kPassiveNumbers = 6;  // h1,h2,h3,h4,p1,p2
constexpr const char* kDigits = "0123456789";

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

}  // namespace

namespace ftp {

bool ReadCount(const std::string& text, std::size_t at, std::uint64_t& count) {
  constexpr std::uint64_t kLargest = ~std::uint64_t{0};
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at, ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (value > (kLargest - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (digits == 0) return false;
  count = value;
  return true;
}

}  // namespace ftp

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

bool AnnouncedByteCount(const std::string& reply, std::uint64_t& count) {
  for (std::size_t end = reply.find(" bytes)"); end != std::string::npos;
       end = reply.find(" bytes)", end + 1)) {
    std::size_t start = end;
    while (start > 0 && IsDigit(reply[start - 1])) --start;
    if (start == end || start == 0 || reply[start - 1] != '(') continue;
    if (ftp::ReadCount(reply, start, count)) return true;
  }
  return false;
}

std::int64_t FtpAnnouncedSize(const std::string& reply) {
  // The one reading of the announcement, that of the retrieval that judges its count.
  std::uint64_t count = 0;
  if (!AnnouncedByteCount(reply, count)) return -1;
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  return static_cast<std::int64_t>(count);
}

}  // namespace telwire
