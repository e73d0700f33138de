// The passive-reply cut: any reply line either names a port, names none, or raises the
// conversion error. A reply with a number, then anything but a closing parenthesis, then
// ",p1,p2)" names p1 * 256 + p2, with a full stop behind it or without; so do six numbers
// without parentheses behind any text without digits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telwire/Exception.h"
#include "telwire/FtpSock.h"

namespace {

// The port of the reply, -1 for none, -2 for the conversion error.
long PortOf(const std::string& reply) {
  try {
    telwire::Port port = 0;
    return telwire::PassivePort(reply, port) ? port : -1;
  } catch (const telwire::EConvertError&) {
    return -2;
  }
}

std::string Without(std::string text, const std::string& characters) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [&](char c) { return characters.find(c) != std::string::npos; }),
             text.end());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PortOf(text);
  if (size < 2) return 0;
  // The first two bytes give the port's numbers; the rest is what the server puts before them.
  const int p1 = data[0], p2 = data[1];
  const std::string numbers = "," + std::to_string(p1) + "," + std::to_string(p2);
  const std::string between = Without(text.substr(2), ")");
  for (const char* end : {").", ")"}) {
    if (PortOf("227 Entering Passive Mode (1," + between + numbers + end) != p1 * 256 + p2)
      std::abort();
  }
  const std::string before = Without(text.substr(2), "0123456789");
  if (PortOf("227 " + before + " 127,0,0,1" + numbers) != p1 * 256 + p2) std::abort();
  return 0;
}
