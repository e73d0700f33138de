// The address part of a mailbox: the whole text, or the text's first "<" through the next ">".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telwire/SmtpSock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string mailbox(reinterpret_cast<const char*>(data), size);
  const std::string address = telwire::ExtractAddress(mailbox);
  if (address == mailbox) return 0;
  const std::size_t open = mailbox.find('<');
  if (open == 0 || open == std::string::npos) std::abort();
  if (mailbox.compare(open, address.size(), address) != 0) std::abort();
  if (address.size() < 2 || address.back() != '>' || address.find('>') != address.size() - 1)
    std::abort();
  return 0;
}
