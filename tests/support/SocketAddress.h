#pragma once
// Socket addresses of either family from their text, for the tests' own sockets.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace telwire::test {

/// A socket address of either family.
struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family() const { return address.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

/// The socket address of an IPv4 or (holding a ":") IPv6 address text and a port; none when
/// the text is neither.
std::optional<SocketAddress> SocketAddressOf(const std::string& address, std::uint16_t port);

}  // namespace telwire::test
