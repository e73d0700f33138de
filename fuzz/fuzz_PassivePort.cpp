// The passive-reply cut: any reply line either names a port, names none, or raises the
// conversion error. A reply with a number, then anything, then ",p1,p2)." names p1 * 256 + p2.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PortOf(text);
  if (size < 2) return 0;
  // The first two bytes give the port's numbers; the rest is what the server puts before them.
  const int p1 = data[0], p2 = data[1];
  const std::string reply = "227 Entering Passive Mode (1," + text.substr(2) + "," +
                            std::to_string(p1) + "," + std::to_string(p2) + ").";
  if (PortOf(reply) != p1 * 256 + p2) std::abort();
  return 0;
}
