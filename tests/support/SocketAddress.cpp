/*
 * Turns address text into a filled socket address, choosing the family by a colon in the text.
 */
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace telwire::test {

std::optional<SocketAddress> SocketAddressOf(const std::string& address, std::uint16_t port) {
  SocketAddress sa;
  if (address.find(':') != std::string::npos) {
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(sa.address);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    // Anything but 1 means the text did not parse, so no half-filled address gets out.
    if (::inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr) != 1) return std::nullopt;
    // connect needs the family's own size, not that of the larger storage.
    sa.length = sizeof ipv6;
  } else {
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(sa.address);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) != 1) return std::nullopt;
    sa.length = sizeof ipv4;
  }
  return sa;
}

}  // namespace telwire::test
