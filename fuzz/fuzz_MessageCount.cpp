// The STAT count: -1 exactly when the reply has no blank; otherwise the decimal value of the
// digits behind the blanks after the first one, held at the largest 32-bit value.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "telwire/PopSock.h"

namespace {

// The same count by another road: the digits as a text, compared with the largest value's.
std::int64_t ExpectedCount(const std::string& reply) {
  std::size_t i = reply.find(' ');
  if (i == std::string::npos) return -1;
  while (i < reply.size() && reply[i] == ' ') ++i;
  std::string digits;
  while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') digits += reply[i++];
  digits.erase(0, digits.find_first_not_of('0'));
  const std::string largest = std::to_string(std::numeric_limits<std::int32_t>::max());
  if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest))
    return std::numeric_limits<std::int32_t>::max();
  return digits.empty() ? 0 : std::stoll(digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  if (telwire::TakeMessageCount(reply) != ExpectedCount(reply)) std::abort();
  return 0;
}
