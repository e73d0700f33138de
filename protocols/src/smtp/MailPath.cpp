#include "smtp/MailPath.h"

#include <algorithm>

#include "telwire/SmtpSock.h"

namespace telwire {
namespace {

// The length of the UTF-8 sequence of more than one byte at i (RFC 3629 4), 0 for none:
// overlong forms and surrogates are not characters.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  if ((lead == 0xE0 && at(1) < 0xA0) || (lead == 0xED && at(1) >= 0xA0) ||
      (lead == 0xF0 && at(1) < 0x90) || (lead == 0xF4 && at(1) >= 0x90))
    return 0;
  return length;
}

// The address's characters: printable ASCII or UTF-8 characters beyond it, no angle bracket; within
// a quoted string a blank or a quoted pair too (RFC 5321 4.1.2: qtextSMTP, quoted-pairSMTP).
bool IsPathAddress(const std::string& address) {
  bool quoted = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8Length(address, i);
      if (length == 0) return false;
      i += length - 1;
      continue;
    }
    if (c < 0x20 || c > 0x7E) return false;
    if (quoted) {
      if (c == '\\' && ++i == address.size()) return false;
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ' ' || c == '<' || c == '>') {
      return false;
    }
  }
  return !quoted;
}

}  // namespace

std::string MailPath(const std::string& mailbox) {
  const std::string address = ExtractAddress(mailbox);
  if (!address.empty() && address[0] == '<') return address;
  return "<" + address + ">";
}

bool IsOnePath(const std::string& mailbox, bool nullAllowed) {
  const std::string path = MailPath(mailbox);
  if (path.size() < 2 || path.back() != '>') return false;
  const std::string address = path.substr(1, path.size() - 2);
  return (nullAllowed || !address.empty()) && IsPathAddress(address);
}

bool HasEightBitBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace telwire
