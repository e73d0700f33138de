/*
 * Brackets what ExtractAddress returns: "a@b" becomes "<a@b>", while text starting with "<" passes
 * unchanged.
 */
#include "MailPath.h"

#include "telwire/SmtpSock.h"

namespace telwire {

std::string MailPath(const std::string& mailbox) {
  const std::string address = ExtractAddress(mailbox);
  if (!address.empty() && address[0] == '<') return address;
  return "<" + address + ">";
}

}  // namespace telwire
