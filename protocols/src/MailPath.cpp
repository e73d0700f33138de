#include "MailPath.h"

#include "telwire/SmtpSock.h"

namespace telwire {
namespace {

// The address's characters: printable ASCII, no angle bracket; within a quoted string a
// blank or a quoted pair too (RFC 5321 4.1.2: qtextSMTP, quoted-pairSMTP).
bool IsPathAddress(const std::string& address) {
  bool quoted = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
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

}  // namespace telwire
