// Dotted-quad literals: never reads past the examined characters; a result that is not 0
// prints back to a literal that parses to the same address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "telwire/telwire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const telwire::IPv4Address address = telwire::ParseDottedQuad(text);
  if (address != 0) {
    char printed[INET_ADDRSTRLEN];
    in_addr a{address};
    ::inet_ntop(AF_INET, &a, printed, sizeof printed);
    if (telwire::ParseDottedQuad(printed) != address) std::abort();
  }
  return 0;
}
