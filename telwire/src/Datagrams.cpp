// Datagram broadcast: a UDP socket bound to a port, its broadcasts and its receives.

#include "SocketLayer.h"
#include "telwire/SystemCall.h"

namespace telwire {
namespace {

constexpr std::size_t kDatagramLimit = 1024;

}  // namespace

SocketHandle OpenDatagramSocket(Port port) {
  const SocketHandle socket = CreateSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (socket < 0) return -1;
  const sockaddr_in local = SocketAddress(INADDR_ANY, port);
  if (Platform().bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    closesocket(socket);
    return -1;
  }
  const int broadcast = 32;  // any nonzero value switches it on
  if (Platform().setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0) {
    closesocket(socket);
    return -1;
  }
  return socket;
}

int BroadcastDatagram(SocketHandle socket, Port port, const std::string& text) {
  if (!IsOpenSocket(socket)) return -1;
  const sockaddr_in destination = SocketAddress(INADDR_BROADCAST, port);
  return static_cast<int>(RetryInterrupted([&] {
    return Platform().sendto(socket, text.data(), text.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  }));
}

int ReceiveDatagramUpTo(SocketHandle socket, std::string& text, std::size_t limit) {
  text.assign(limit, '\0');
  sockaddr_in sender = SocketAddress(0, 0);
  socklen_t senderLength = sizeof sender;
  ssize_t n = -1;
  if (IsOpenSocket(socket)) {
    // MSG_TRUNC gives the datagram's real length, so a longer one is noticed, not cut.
    n = RetryInterrupted([&] {
      return Platform().recvfrom(socket, text.data(), limit, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    });
  }
  if (n <= 0 || static_cast<std::size_t>(n) > limit) {
    text.clear();
  } else {
    text.resize(static_cast<std::size_t>(n));
  }
  return n < 0 ? -1 : static_cast<int>(n);
}

void ReceiveDatagram(SocketHandle socket, std::string& text) {
  ReceiveDatagramUpTo(socket, text, kDatagramLimit);
}

}  // namespace telwire
