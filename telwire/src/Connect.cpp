// Stream connections: where a connection may go (literals, the name lookup, the peer of a
// connected socket), and the connect that races the addresses of a name.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "SocketLayer.h"
#include "telwire/SystemCall.h"
#include "telwire/Trace.h"

namespace telwire {
namespace {

// --- destinations ----------------------------------------------------------------------------

// Where a connection may go: a socket address of either family, its port set.
struct Destination {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family() const { return address.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
  bool operator==(const Destination& other) const {
    return length == other.length && std::memcmp(&address, &other.address, length) == 0;
  }
};

Destination IPv4Destination(IPv4Address address, Port port) {
  const sockaddr_in sa = SocketAddress(address, port);
  Destination destination;
  std::memcpy(&destination.address, &sa, sizeof sa);
  destination.length = sizeof sa;
  return destination;
}

// The destination of an address the platform gave, on the port. An IPv4-mapped address
// (RFC 4291 2.5.5.2) is the IPv4 address it holds, so that such a connection is IPv4 to
// everything above. Address 0 and the unspecified "::" would reach this host on Linux; they
// name no server.
std::optional<Destination> DestinationOf(const sockaddr* address, Port port) {
  if (address->sa_family == AF_INET) {
    const IPv4Address ipv4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    if (ipv4 == 0) return std::nullopt;
    return IPv4Destination(ipv4, port);
  }
  if (address->sa_family != AF_INET6) return std::nullopt;
  sockaddr_in6 sa;
  std::memcpy(&sa, address, sizeof sa);
  if (IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr)) {
    IPv4Address ipv4;
    std::memcpy(&ipv4, sa.sin6_addr.s6_addr + 12, sizeof ipv4);
    if (ipv4 == 0) return std::nullopt;
    return IPv4Destination(ipv4, port);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&sa.sin6_addr)) return std::nullopt;
  sa.sin6_port = htons(port);
  sa.sin6_flowinfo = 0;
  Destination destination;
  std::memcpy(&destination.address, &sa, sizeof sa);
  destination.length = sizeof sa;
  return destination;
}

// Looks the name up in the family (AF_UNSPEC: both) and hands each address it gives to the
// visitor, in the lookup's order, until the visitor gives false. False when the lookup failed.
template <typename Visitor>
bool LookUpName(const char* name, int family, Visitor visit) {
  addrinfo hints{};
  hints.ai_family = family;  // and no AI_ADDRCONFIG: loopback addresses alone must count
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (Platform().getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr != nullptr && !visit(*entry->ai_addr)) break;
  }
  if (found != nullptr) Platform().freeaddrinfo(found);
  return true;
}

// Every address of either family the name lookup gives for the name, in its order, each once.
std::vector<Destination> LookUpAll(const char* name, Port port) {
  std::vector<Destination> destinations;
  LookUpName(name, AF_UNSPEC, [&](const sockaddr& address) {
    const std::optional<Destination> destination = DestinationOf(&address, port);
    if (destination &&
        std::find(destinations.begin(), destinations.end(), *destination) == destinations.end())
      destinations.push_back(*destination);
    return true;
  });
  return destinations;
}

// The first IPv4 address the name lookup gives for the name; 0 when there is none.
IPv4Address LookUp(const char* name) {
  IPv4Address found = 0;
  LookUpName(name, AF_INET, [&](const sockaddr& address) {
    if (address.sa_family != AF_INET) return true;
    found = reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
    return false;
  });
  return found;
}

// The empty name means this machine: the address of its host name, else the loopback address.
IPv4Address ThisMachine() {
  char name[256] = {};
  if (Platform().gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    if (const IPv4Address address = LookUp(name)) return address;
  }
  return htonl(INADDR_LOOPBACK);
}

// Where a connection to the host may go, in the order to try. A dotted quad is its IPv4
// address alone, and so is the empty name this machine's; any other name gives every address
// of either family the lookup knows.
std::vector<Destination> Destinations(const std::string& host, Port port) {
  if (const IPv4Address literal = ParseDottedQuad(host)) return {IPv4Destination(literal, port)};
  // A name with a NUL would be looked up as its part before the NUL.
  if (host.find('\0') != std::string::npos) return {};
  if (host.empty()) return {IPv4Destination(ThisMachine(), port)};
  return LookUpAll(host.c_str(), port);
}

// The socket address of the peer an open socket of the layer is connected to.
std::optional<sockaddr_storage> PeerOf(SocketHandle socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (!IsOpenSocket(socket) ||
      Platform().getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return std::nullopt;
  return peer;
}

// The destination of the peer a connected socket is connected to, on the port.
std::optional<Destination> PeerDestination(SocketHandle socket, Port port) {
  const std::optional<sockaddr_storage> peer = PeerOf(socket);
  if (!peer) return std::nullopt;
  return DestinationOf(reinterpret_cast<const sockaddr*>(&*peer), port);
}

// The address of a connected socket's peer in its text form, for the trace; empty without one.
std::string PeerText(SocketHandle socket) {
  std::optional<sockaddr_storage> peer = PeerOf(socket);
  if (!peer) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const void* address =
      peer->ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&*peer)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&*peer)->sin_addr);
  ::inet_ntop(peer->ss_family, address, text, sizeof text);
  return text;
}

// --- the address race ------------------------------------------------------------------------

// RFC 8305 5: the next address is tried when the one before has not connected by then.
constexpr auto kConnectionAttemptDelay = std::chrono::milliseconds(250);

// A connect under way, on a socket that does not block until it is done.
struct Attempt {
  SocketHandle socket = -1;
  int flags = 0;  // the socket's own file status flags, given back to the one that connects
};

enum class Started { Connected, Underway, Failed };

// How telling a failed connect is, when several addresses failed: a refusal shows a host that
// answered, a time-out may hide one, an unreachable address shows nothing of it.
int Telling(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::Refused: return 3;
    case ConnectFailure::TimedOut: return 2;
    case ConnectFailure::Unreachable: return 1;
    case ConnectFailure::None:
    case ConnectFailure::HostNotFound: break;
  }
  return 0;
}

// Keeps the more telling of the failure so far and this one.
void Note(ConnectFailure& most, ConnectFailure failure) {
  if (Telling(failure) > Telling(most)) most = failure;
}

// The failure a connect's error number tells of.
ConnectFailure FailureOf(int error) {
  switch (error) {
    case ECONNREFUSED: return ConnectFailure::Refused;
    case ETIMEDOUT: return ConnectFailure::TimedOut;
    default: return ConnectFailure::Unreachable;  // ENETUNREACH, EHOSTUNREACH, no socket
  }
}

// Starts a connect to the destination without waiting for it. A signal does not fail it
// (connect(2): an interrupted connect goes on). A failure is noted in why.
Started StartConnect(const Destination& destination, Attempt& attempt, ConnectFailure& why) {
  attempt.socket = CreateSocket(SOCK_STREAM, 0, destination.family());
  if (attempt.socket < 0) {
    Note(why, FailureOf(errno));
    return Started::Failed;
  }
  const int fd = attempt.socket;
  attempt.flags = RetryInterrupted([&] { return Platform().fcntl(fd, F_GETFL, 0); });
  if (attempt.flags >= 0 && RetryInterrupted([&] {
                              return Platform().fcntl(fd, F_SETFL, attempt.flags | O_NONBLOCK);
                            }) == 0) {
    if (Platform().connect(fd, destination.get(), destination.length) == 0)
      return Started::Connected;
    if (errno == EINPROGRESS || errno == EINTR) return Started::Underway;
  }
  const int error = errno;
  closesocket(fd);
  Note(why, FailureOf(error));
  return Started::Failed;
}

enum class Awaited { Connected, Failed, TimedOut };

// Waits until one of the connects under way ends, or the time. The first in the list that
// connected wins; those that failed are closed and leave the list. A connection the server
// reset before the wait ended was made: it counts as broken. Failures are noted in why.
Awaited AwaitConnects(std::vector<Attempt>& underway, Clock::time_point until,
                      SocketHandle& connected, ConnectFailure& why) {
  std::vector<pollfd> entries;
  for (const Attempt& attempt : underway) entries.push_back({attempt.socket, POLLOUT, 0});
  if (PollUntil(entries.data(), entries.size(), until) <= 0) return Awaited::TimedOut;
  std::vector<Attempt> pending;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int fd = entries[i].fd;
    int error = 0;
    socklen_t length = sizeof error;
    const bool done = entries[i].revents != 0;
    const bool made = done && (entries[i].revents & POLLNVAL) == 0 &&
                      Platform().getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                      (error == 0 || error == ECONNRESET);
    if (made && connected < 0) {
      connected = fd;
      if (error == ECONNRESET) Fail(*OpenRecord(fd), ConnectionFailure::Broken);
    }
    if (done && !made) {
      Note(why, FailureOf(error));
      closesocket(fd);
    } else {
      pending.push_back(underway[i]);
    }
  }
  const bool failed = pending.size() < underway.size();
  underway = std::move(pending);
  return connected >= 0 ? Awaited::Connected : failed ? Awaited::Failed : Awaited::TimedOut;
}

// Gives a socket that connected its blocking mode back, as every socket of the layer has;
// the layer's own waits never block on it. Each line leaves in its own segment, at once.
void Finish(const Attempt& attempt) {
  RetryInterrupted([&] { return Platform().fcntl(attempt.socket, F_SETFL, attempt.flags); });
  const int on = 1;
  Platform().setsockopt(attempt.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Tells the trace sink how a connect to host:port ended, and gives its socket back.
SocketHandle Traced(SocketHandle socket, const std::string& host, Port port) {
  if (!TraceOn()) return socket;
  if (socket < 0)
    Trace(TraceKind::NoConnection, -1, host, port);
  else
    TraceConnected(socket, PeerText(socket), port);
  return socket;
}

// Connects to the first of the destinations that answers, trying them in order as RFC 8305 5
// has it: the next starts when the one before failed or after kConnectionAttemptDelay, and
// the attempts still under way go on meanwhile. Everything ends by the deadline; the sockets
// of the attempts that did not win are closed. The connected socket, or -1 with why telling the
// most telling failure of them.
SocketHandle ConnectToFirst(const std::vector<Destination>& destinations,
                            Clock::time_point deadline, ConnectFailure& why) {
  why = destinations.empty() ? ConnectFailure::HostNotFound : ConnectFailure::None;
  std::vector<Attempt> underway;
  std::size_t next = 0;
  bool startNext = true;
  Clock::time_point nextStart{};
  SocketHandle connected = -1;
  for (;;) {
    const bool inTime = next == 0 || Now() < deadline;
    if (startNext && next < destinations.size() && inTime) {
      Attempt attempt;
      const Started started = StartConnect(destinations[next++], attempt, why);
      if (started == Started::Connected) {
        connected = attempt.socket;
        underway.insert(underway.begin(), attempt);
        break;
      }
      startNext = started == Started::Failed;
      if (started == Started::Underway) {
        underway.push_back(attempt);
        nextStart = Now() + kConnectionAttemptDelay;
      }
      continue;
    }
    if (underway.empty()) break;
    const bool more = next < destinations.size() && nextStart < deadline && inTime;
    const Awaited awaited = AwaitConnects(underway, more ? nextStart : deadline, connected, why);
    if (awaited == Awaited::Connected) break;
    if (awaited == Awaited::TimedOut && !more) break;
    startNext = true;
  }
  for (const Attempt& attempt : underway) {
    if (attempt.socket == connected) {
      Finish(attempt);
    } else {
      Note(why, ConnectFailure::TimedOut);  // still under way when the limit passed
      closesocket(attempt.socket);
    }
  }
  if (connected < 0 && next < destinations.size()) Note(why, ConnectFailure::TimedOut);
  if (connected >= 0) why = ConnectFailure::None;
  return connected;
}

thread_local ConnectFailure lastConnectFailure = ConnectFailure::None;

// Connects to the first of the destinations within the connect limit, noting why it failed.
SocketHandle ConnectWithinLimit(const std::vector<Destination>& destinations) {
  return ConnectToFirst(destinations, Now() + SocketTimeLimits().connect, lastConnectFailure);
}

}  // namespace

IPv4Address ParseDottedQuad(const std::string& host) {
  std::array<std::uint8_t, 4> octets{};
  int group = 0;
  const std::size_t count = host.size() % 256;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = host[i];
    if (c == '.') {
      if (++group == 4) return 0;
      continue;
    }
    if (c < '0' || c > '9') return 0;
    const int value = octets[group] * 10 + (c - '0');
    if (value > 255) return 0;
    octets[group] = static_cast<std::uint8_t>(value);
  }
  IPv4Address address;
  std::memcpy(&address, octets.data(), sizeof address);
  return address;
}

IPv4Address ResolveHost(const std::string& host) {
  if (const IPv4Address literal = ParseDottedQuad(host)) return literal;
  if (!NetworkStarted()) return 0;
  // A name with a NUL would be looked up as its part before the NUL.
  if (host.find('\0') != std::string::npos) return 0;
  // The platform's name lookup gives this machine for the empty name; getaddrinfo refuses it.
  if (host.empty()) return ThisMachine();
  return LookUp(host.c_str());
}

bool IsIPv6Literal(const std::string& host) {
  in6_addr address;
  return host.find('\0') == std::string::npos && ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

SocketHandle OpenTcpConnection(const std::string& host, Port port) {
  if (!NetworkStarted()) {
    lastConnectFailure = ConnectFailure::Unreachable;
    return -1;
  }
  return Traced(ConnectWithinLimit(Destinations(host, port)), host, port);
}

ConnectFailure LastConnectFailure() { return lastConnectFailure; }

IPv4Address PeerAddress(SocketHandle socket) {
  const std::optional<sockaddr_storage> peer = PeerOf(socket);
  if (!peer || peer->ss_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(&*peer)->sin_addr.s_addr;
}

AddressFamily PeerFamily(SocketHandle socket) {
  const std::optional<Destination> peer = PeerDestination(socket, 0);
  if (!peer) return AddressFamily::None;
  return peer->family() == AF_INET6 ? AddressFamily::IPv6 : AddressFamily::IPv4;
}

SocketHandle OpenTcpConnectionToPeer(SocketHandle connected, Port port) {
  const std::optional<Destination> peer = PeerDestination(connected, port);
  if (!peer) {
    lastConnectFailure = ConnectFailure::HostNotFound;
    return -1;
  }
  return Traced(ConnectWithinLimit({*peer}), PeerText(connected), port);
}

namespace {

// The local socket address of an open socket of the layer.
std::optional<sockaddr_storage> LocalOf(SocketHandle socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (!IsOpenSocket(socket) ||
      Platform().getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::nullopt;
  return local;
}

// The port of a socket address of either family.
Port PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The same host, whatever the ports (an IPv4-mapped address the same as the IPv4 one).
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  const std::optional<Destination> first = DestinationOf(reinterpret_cast<const sockaddr*>(&a), 0);
  const std::optional<Destination> second = DestinationOf(reinterpret_cast<const sockaddr*>(&b), 0);
  return first && second && *first == *second;
}

}  // namespace

std::string LocalAddressText(SocketHandle connected) {
  const std::optional<sockaddr_storage> local = LocalOf(connected);
  if (!local) return "";
  const std::optional<Destination> where =
      DestinationOf(reinterpret_cast<const sockaddr*>(&*local), 0);
  if (!where) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const void* address =
      where->family() == AF_INET6
          ? static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(where->get())->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(where->get())->sin_addr);
  ::inet_ntop(where->family(), address, text, sizeof text);
  return text;
}

SocketHandle ListenBeside(SocketHandle connected, Port& port) {
  std::optional<sockaddr_storage> local = LocalOf(connected);
  if (!local) return -1;
  const bool v6 = local->ss_family == AF_INET6;
  // Port 0: the system picks a free one.
  if (v6) {
    reinterpret_cast<sockaddr_in6*>(&*local)->sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in*>(&*local)->sin_port = 0;
  }
  const SocketHandle listener = CreateSocket(SOCK_STREAM, 0, local->ss_family);
  if (listener < 0) return -1;
  const socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::optional<sockaddr_storage> bound;
  if (Platform().bind(listener, reinterpret_cast<const sockaddr*>(&*local), length) != 0 ||
      Platform().listen(listener, 4) != 0 || !(bound = LocalOf(listener))) {
    closesocket(listener);
    return -1;
  }
  port = PortOf(*bound);
  return listener;
}

SocketHandle AcceptFromPeer(SocketHandle listener, SocketHandle connected,
                            std::chrono::milliseconds limit) {
  const std::optional<sockaddr_storage> server = PeerOf(connected);
  if (!server || !IsOpenSocket(listener)) return -1;
  const Clock::time_point deadline = Now() + limit;
  for (;;) {
    if (WaitFor(listener, POLLIN, deadline) != Waited::Ready) return -1;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = Platform().accept4(listener, reinterpret_cast<sockaddr*>(&from), &length,
                                      SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || WouldBlock()) continue;
      return -1;
    }
    if (!IsSocketNumber(fd) || !SameHost(from, *server)) {
      Platform().close(fd);  // another host: it may not take the data
      continue;
    }
    // Blocking, as every socket of the layer is; each line in its own segment, at once.
    const int flags = RetryInterrupted([&] { return Platform().fcntl(fd, F_GETFL, 0); });
    if (flags >= 0)
      RetryInterrupted([&] { return Platform().fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); });
    const int on = 1;
    Platform().setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    AdoptSocket(fd);
    return Traced(fd, PeerText(fd), PortOf(from));
  }
}

}  // namespace telwire
