// The extended passive reply: any reply names a port of 1 to 65535 or none. Behind any text
// without an opening parenthesis, "(<d><d><d>port<d>)" names the port, whatever printable
// delimiter <d> but a digit it has.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telwire/FtpSock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  telwire::Port port = 0;
  if (telwire::ExtendedPassivePort(text, port) && port == 0) std::abort();
  if (size < 3) return 0;
  // The first three bytes give the port and the delimiter; the rest is the text before them.
  const unsigned number = data[0] * 256u + data[1];
  const char d = static_cast<char>(data[2]);
  if (number == 0 || d < '!' || d > '~' || (d >= '0' && d <= '9')) return 0;
  std::string before = text.substr(3);
  before.erase(std::remove(before.begin(), before.end(), '('), before.end());
  const std::string reply =
      "229 " + before + " (" + std::string(3, d) + std::to_string(number) + d + ")";
  port = 0;
  if (!telwire::ExtendedPassivePort(reply, port) || port != number) std::abort();
  return 0;
}
