#include "telwire/telwire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "PlatformCalls.h"
#include "SecureSockets.h"
#include "telwire/Conversion.h"
#include "telwire/InOutResult.h"
#include "telwire/SystemCall.h"
#include "telwire/Trace.h"

namespace telwire {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kEndMark = 0x1A;
constexpr char kLF = 0x0A;
constexpr char kCR = 0x0D;
constexpr int kFirstSocketDescriptor = 3;  // 0 to 2 are never handed out as sockets
constexpr int kDrainBufferSize = 1024;
constexpr std::size_t kDrainLimit = 1 << 20;  // a close reads no more than this of a flood
constexpr int kDatagramLimit = 1024;

// I/O codes of the text channel.
constexpr int kNotOpen = 103;
constexpr int kNotOpenForInput = 104;
constexpr int kNotOpenForOutput = 105;

bool networkStarted = false;

Clock::time_point Now() { return Platform().now(); }

// How the waits of a connection are bounded.
enum class Pace : std::uint8_t {
  PerWait,   // each wait for data or for room gets one wait limit from its start
  Reply,     // receives end at one deadline (a whole reply); sends as PerWait
  LowSpeed,  // both ways: lowSpeedBytes must move in every lowSpeedTime
};

// What the layer knows of a socket it made. A close bumps the generation, so that a stream
// still holding the old number can tell that its socket is gone. The state of a connection
// lives here, so that everything acting on the socket sees it.
struct SocketRecord {
  std::uint32_t generation = 0;
  bool open = false;
  ConnectionFailure failure = ConnectionFailure::None;  // the first failure, sticky
  bool outputLost = false;  // a send failed: nothing more may go out, or bytes would be lost
  Pace pace = Pace::PerWait;
  Clock::time_point replyDeadline{};
  Clock::time_point speedStart{};  // the low-speed window: since then speedBytes moved
  std::size_t speedBytes = 0;
  std::unique_ptr<TlsSession> tls;  // once attached, the connection's bytes go through it
  std::string tlsFailure;           // why TLS failed on the connection, if it did
};

// The socket service's table of the descriptors it handed out. It grows only for a socket the
// layer opened; any other number is looked up at no cost. Records are never moved, so a
// record found stays valid.
class SocketTable {
 public:
  void Opened(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    const auto index = static_cast<std::size_t>(socket);
    if (index >= records_.size()) records_.resize(index + 1);
    if (!records_[index]) records_[index] = std::make_unique<SocketRecord>();
    SocketRecord& record = *records_[index];
    const std::uint32_t generation = record.generation;
    record = SocketRecord{};
    record.generation = generation;
    record.open = true;
  }
  // False when the socket was not open in the table (so there is nothing to close).
  bool Closed(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    SocketRecord* record = Find(socket);
    if (record == nullptr || !record->open) return false;
    record->open = false;
    ++record->generation;
    return true;
  }
  // The record of an open socket; nullptr for any other number.
  SocketRecord* Open(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    SocketRecord* record = Find(socket);
    return record != nullptr && record->open ? record : nullptr;
  }
  std::uint32_t Generation(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    const SocketRecord* record = Find(socket);
    return record != nullptr ? record->generation : 0;
  }
  std::vector<SocketHandle> OpenSockets() {
    std::lock_guard lock(mutex_);
    std::vector<SocketHandle> open;
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (records_[i] && records_[i]->open) open.push_back(static_cast<SocketHandle>(i));
    return open;
  }

 private:
  SocketRecord* Find(SocketHandle socket) {
    if (socket < 0 || static_cast<std::size_t>(socket) >= records_.size()) return nullptr;
    return records_[static_cast<std::size_t>(socket)].get();
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<SocketRecord>> records_;
};

SocketTable& Sockets() {
  static SocketTable table;
  return table;
}

bool IsSocketNumber(SocketHandle socket) { return socket >= kFirstSocketDescriptor; }

SocketRecord* OpenRecord(SocketHandle socket) {
  return IsSocketNumber(socket) ? Sockets().Open(socket) : nullptr;
}

bool IsOpenSocket(SocketHandle socket) { return OpenRecord(socket) != nullptr; }

// --- waiting -----------------------------------------------------------------------------------

enum class Waited { Ready, TimedOut, Failed };

// Waits for the events until the deadline. A signal resumes the wait against the same
// deadline, so that signals arriving more often than the limit cannot stretch it.
Waited WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now()).count();
    pollfd entry{fd, events, 0};
    const int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    const int result = Platform().poll(&entry, 1, timeout);
    if (result > 0) return (entry.revents & POLLNVAL) != 0 ? Waited::Failed : Waited::Ready;
    if (result == 0) return Waited::TimedOut;
    if (errno != EINTR) return Waited::Failed;
    if (Now() >= deadline) return Waited::TimedOut;
  }
}

// Notes a failure; the first one is the one reported.
void Fail(SocketRecord& record, ConnectionFailure failure) {
  if (record.failure == ConnectionFailure::None) record.failure = failure;
}

// Counts bytes moved against the low-speed limit: every full count opens a new window.
void Moved(SocketRecord& record, std::size_t bytes) {
  if (record.pace != Pace::LowSpeed) return;
  record.speedBytes += bytes;
  if (record.speedBytes >= SocketTimeLimits().lowSpeedBytes) {
    record.speedStart = Now();
    record.speedBytes = 0;
  }
}

Clock::time_point SpeedDeadline(const SocketRecord& record) {
  return record.speedStart + SocketTimeLimits().lowSpeedTime;
}

// Where the wait for data that starts now must end.
Clock::time_point ReceiveDeadline(const SocketRecord& record) {
  switch (record.pace) {
    case Pace::Reply: return record.replyDeadline;
    case Pace::LowSpeed: return SpeedDeadline(record);
    case Pace::PerWait: break;
  }
  return Now() + SocketTimeLimits().wait;
}

// Where the wait for room to send that starts now must end.
Clock::time_point SendDeadline(const SocketRecord& record) {
  if (record.pace == Pace::LowSpeed) return SpeedDeadline(record);
  return Now() + SocketTimeLimits().wait;
}

ConnectionFailure TimeoutFailure(const SocketRecord& record) {
  return record.pace == Pace::LowSpeed ? ConnectionFailure::TooSlow : ConnectionFailure::TimedOut;
}

// --- the bytes of a connected socket -------------------------------------------------------
// TakeBytes and GiveBytes are the one place where a connected socket's bytes cross to and from
// the platform, or through the TLS session attached to the record. Neither waits.

ssize_t RawTakeBytes(int fd, char* buffer, std::size_t length, int flags) {
  return RetryInterrupted(
      [&] { return Platform().recv(fd, buffer, length, flags | MSG_DONTWAIT); });
}

ssize_t RawGiveBytes(int fd, const char* data, std::size_t length, int flags) {
  return RetryInterrupted(
      [&] { return Platform().send(fd, data, length, flags | MSG_DONTWAIT | MSG_NOSIGNAL); });
}

int ClampedLength(std::size_t length) {
  return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
}

ssize_t TakeBytes(SocketRecord& record, int fd, char* buffer, std::size_t length, int flags) {
  if (record.tls) return record.tls->Read(buffer, ClampedLength(length));
  return RawTakeBytes(fd, buffer, length, flags);
}

// MSG_MORE marks bytes of a line whose end follows: a TLS session may hold them till then. In
// the clear they go at once, as always.
ssize_t GiveBytes(SocketRecord& record, int fd, const char* data, std::size_t length, int flags) {
  if (record.tls) return record.tls->Write(data, ClampedLength(length), (flags & MSG_MORE) != 0);
  return RawGiveBytes(fd, data, length, flags & ~MSG_MORE);
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Receives what has arrived, waiting for it within the connection's pace: bytes received, 0 at
// the peer's close, -1 when the connection failed (now or before).
ssize_t ReceiveSome(SocketRecord& record, int fd, char* buffer, std::size_t length, int flags) {
  std::optional<Clock::time_point> deadline;  // fixed when the wait starts
  while (record.failure == ConnectionFailure::None) {
    const ssize_t n = TakeBytes(record, fd, buffer, length, flags);
    if (n > 0) Moved(record, static_cast<std::size_t>(n));
    if (n >= 0) return n;
    if (!WouldBlock()) break;
    if (!deadline) deadline = ReceiveDeadline(record);
    const Waited waited = WaitFor(fd, POLLIN, *deadline);
    if (waited == Waited::TimedOut) Fail(record, TimeoutFailure(record));
    if (waited == Waited::Failed) break;
  }
  Fail(record, ConnectionFailure::Broken);
  return -1;
}

// Sends all the bytes, waiting for room within the connection's pace; the bytes sent. Any
// failure loses the output for good: after a send that took part of the bytes, sending again
// could only put bytes on the wire twice or leave a gap. On a connection that timed out the
// send is tried without waiting ("if the socket still takes it").
std::size_t SendAll(SocketRecord& record, int fd, const char* data, std::size_t length, int flags) {
  if (record.outputLost || record.failure == ConnectionFailure::Broken) return 0;
  const bool mayWait = record.failure == ConnectionFailure::None;
  std::optional<Clock::time_point> deadline;  // one wait's, fixed when it starts
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = GiveBytes(record, fd, data + sent, length - sent, flags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      Moved(record, static_cast<std::size_t>(n));
      deadline.reset();
      continue;
    }
    if (n < 0 && WouldBlock() && mayWait) {
      if (!deadline) deadline = SendDeadline(record);
      if (WaitFor(fd, POLLOUT, *deadline) == Waited::Ready) continue;
    }
    record.outputLost = true;
    Fail(record, ConnectionFailure::Broken);
    break;
  }
  return sent;
}

// Reads and drops what the peer still sends until it closes, for one wait limit and
// kDrainLimit bytes at most; the limit is checked before each receive.
void Drain(SocketRecord& record, int fd) {
  const auto deadline = Now() + SocketTimeLimits().wait;
  char drain[kDrainBufferSize];
  for (std::size_t drained = 0; drained < kDrainLimit && Now() < deadline;) {
    if (WaitFor(fd, POLLIN, deadline) != Waited::Ready) return;
    const ssize_t n = TakeBytes(record, fd, drain, sizeof drain, 0);
    if (n == 0 || (n < 0 && !WouldBlock())) return;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
}

// --- making sockets ------------------------------------------------------------------------

// Moves a descriptor below 3 (possible when standard streams are closed) out of that range.
int AboveStandardDescriptors(int fd) {
  if (fd < 0 || fd >= kFirstSocketDescriptor) return fd;
  const int moved = RetryInterrupted(
      [&] { return Platform().fcntl(fd, F_DUPFD_CLOEXEC, kFirstSocketDescriptor); });
  Platform().close(fd);
  return moved;
}

SocketHandle CreateSocket(int type, int protocol, int family = AF_INET) {
  if (!networkStarted) return -1;
  const int fd = AboveStandardDescriptors(Platform().socket(family, type | SOCK_CLOEXEC, protocol));
  if (fd < 0) return -1;
  Sockets().Opened(fd);
  return fd;
}

sockaddr_in SocketAddress(IPv4Address address, Port port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  return sa;
}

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

// Every address of either family the name lookup gives for the name, in its order, each once.
std::vector<Destination> LookUpAll(const char* name, Port port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // and no AI_ADDRCONFIG: loopback addresses alone must count
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<Destination> destinations;
  if (Platform().getaddrinfo(name, nullptr, &hints, &found) != 0) return destinations;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    const std::optional<Destination> destination = DestinationOf(entry->ai_addr, port);
    if (destination &&
        std::find(destinations.begin(), destinations.end(), *destination) == destinations.end())
      destinations.push_back(*destination);
  }
  Platform().freeaddrinfo(found);
  return destinations;
}

// The destination of the peer a connected socket is connected to, on the port.
std::optional<Destination> PeerDestination(SocketHandle socket, Port port) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (!IsOpenSocket(socket) ||
      Platform().getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return std::nullopt;
  return DestinationOf(reinterpret_cast<const sockaddr*>(&peer), port);
}

// RFC 8305 5: the next address is tried when the one before has not connected by then.
constexpr auto kConnectionAttemptDelay = std::chrono::milliseconds(250);

// A connect under way, on a socket that does not block until it is done.
struct Attempt {
  SocketHandle socket = -1;
  int flags = 0;  // the socket's own file status flags, given back to the one that connects
};

enum class Started { Connected, Underway, Failed };

// Starts a connect to the destination without waiting for it. A signal does not fail it
// (connect(2): an interrupted connect goes on).
Started StartConnect(const Destination& destination, Attempt& attempt) {
  attempt.socket = CreateSocket(SOCK_STREAM, 0, destination.family());
  if (attempt.socket < 0) return Started::Failed;
  const int fd = attempt.socket;
  attempt.flags = RetryInterrupted([&] { return Platform().fcntl(fd, F_GETFL, 0); });
  if (attempt.flags >= 0 && RetryInterrupted([&] {
                              return Platform().fcntl(fd, F_SETFL, attempt.flags | O_NONBLOCK);
                            }) == 0) {
    if (Platform().connect(fd, destination.get(), destination.length) == 0)
      return Started::Connected;
    if (errno == EINPROGRESS || errno == EINTR) return Started::Underway;
  }
  closesocket(fd);
  return Started::Failed;
}

enum class Awaited { Connected, Failed, TimedOut };

// Waits until one of the connects under way ends, or the time. The first in the list that
// connected wins; those that failed are closed and leave the list. A connection the server
// reset before the wait ended was made: it counts as broken.
Awaited AwaitConnects(std::vector<Attempt>& underway, Clock::time_point until,
                      SocketHandle& connected) {
  std::vector<pollfd> entries;
  for (const Attempt& attempt : underway) entries.push_back({attempt.socket, POLLOUT, 0});
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Now()).count();
    const int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    const int result = Platform().poll(entries.data(), entries.size(), timeout);
    if (result > 0) break;
    if (result == 0 || errno != EINTR || Now() >= until) return Awaited::TimedOut;
  }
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

// The address of a connected socket's peer in its text form, for the trace; empty without one.
std::string PeerText(SocketHandle socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (Platform().getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const void* address =
      peer.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
  ::inet_ntop(peer.ss_family, address, text, sizeof text);
  return text;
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
// of the attempts that did not win are closed. The connected socket, or -1.
SocketHandle ConnectToFirst(const std::vector<Destination>& destinations,
                            Clock::time_point deadline) {
  std::vector<Attempt> underway;
  std::size_t next = 0;
  bool startNext = true;
  Clock::time_point nextStart{};
  SocketHandle connected = -1;
  for (;;) {
    const bool inTime = next == 0 || Now() < deadline;
    if (startNext && next < destinations.size() && inTime) {
      Attempt attempt;
      const Started started = StartConnect(destinations[next++], attempt);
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
    const Awaited awaited = AwaitConnects(underway, more ? nextStart : deadline, connected);
    if (awaited == Awaited::Connected) break;
    if (awaited == Awaited::TimedOut && !more) break;
    startNext = true;
  }
  for (const Attempt& attempt : underway) {
    if (attempt.socket == connected) {
      Finish(attempt);
    } else {
      closesocket(attempt.socket);
    }
  }
  return connected;
}

// The first IPv4 address the name lookup gives for the name; 0 when there is none.
IPv4Address LookUp(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (Platform().getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  IPv4Address address = 0;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    break;
  }
  Platform().freeaddrinfo(found);
  return address;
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

// --- text channel steps --------------------------------------------------------------------

// The record of the socket a stream may act on: its own while the socket it was attached to
// is still open, else nullptr (as for -1, whose platform calls fail).
SocketRecord* LiveRecord(const SocketTextStream& stream) {
  SocketRecord* record = OpenRecord(stream.handle);
  return record != nullptr && record->generation == stream.generation ? record : nullptr;
}

SocketHandle LiveHandle(const SocketTextStream& stream) {
  return LiveRecord(stream) != nullptr ? stream.handle : -1;
}

// True when the byte at the index ends the input: the end mark, unless the stream takes it as
// a plain byte, and then only the mark it stored itself.
bool IsEndAt(const SocketTextStream& input, int index) {
  return input.buffer[index] == kEndMark && (!input.markIsData || input.markStored);
}

// Empties the buffer, counting what was taken of it.
void DiscardBuffer(SocketTextStream& input) {
  if (!input.markStored) input.taken += input.position;
  input.position = 0;
  input.end = 0;
  input.markStored = false;
}

// Refills and, when nothing came, stores the end mark as the next unread byte.
// True when bytes came.
bool RefillOrMark(SocketTextStream& input) {
  RefillInput(input);
  if (input.end > 0) return true;
  input.buffer[input.position] = kEndMark;
  ++input.end;
  input.markStored = true;
  return false;
}

// Takes the next byte; -1 stands for end of input (the mark then stays unread).
int TakeByte(SocketTextStream& input) {
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    return -1;
  }
  if (input.position >= input.end && !RefillOrMark(input)) return -1;
  if (IsEndAt(input, input.position)) return -1;
  return static_cast<unsigned char>(input.buffer[input.position++]);
}

// The first byte that ends or shapes a line (LF, CR, and the end mark unless it is a plain
// byte), or stop. Vectorised searches, each over what the one before left, beat one test per
// byte.
const char* FindSpecial(const char* start, const char* stop, bool markIsData) {
  for (const char special : {kLF, kCR, kEndMark}) {
    if (special == kEndMark && markIsData) break;
    if (const void* found = std::memchr(start, special, static_cast<std::size_t>(stop - start)))
      stop = static_cast<const char*>(found);
  }
  return stop;
}

// Collects the line's text from the buffered bytes; true when the line's text is complete.
bool ScanBufferedText(SocketTextStream& input, std::string& line) {
  const char* const buffer = input.buffer.data();
  if (input.markStored && input.position < input.end) {
    ++input.position;  // the stored mark among the buffered bytes is consumed
    return true;
  }
  while (input.position < input.end) {
    const char* start = buffer + input.position;
    const char* stop = buffer + input.end;
    const char* special = FindSpecial(start, stop, input.markIsData);
    line.append(start, special);
    input.position = static_cast<int>(special - buffer);
    if (special == stop) return false;
    if (*special == kLF) return true;
    if (*special == kEndMark) {
      ++input.position;  // a mark among the buffered bytes is consumed
      return true;
    }
    // CR: a line end when LF follows at once; otherwise dropped. When it is the last
    // buffered byte it is dropped too, and the next block decides how the line goes on.
    if (input.position + 1 < input.end && buffer[input.position + 1] == kLF) return true;
    ++input.position;
  }
  return false;
}

// Makes the input stand at end of input for good, as after the peer's close.
void CutOff(SocketTextStream& input) {
  DiscardBuffer(input);
  input.inputLimit = 0;
}

// True while the stream has taken no more than the limit (a count of BytesTaken); past it the
// input is cut off.
bool WithinLimit(SocketTextStream& input, std::int64_t limit) {
  if (BytesTaken(input) <= limit) return true;
  CutOff(input);
  return false;
}

// False when the line's text took the stream past the limit (dropped CRs count too, so a
// flood of them is stopped as well); the input is then cut off.
bool ReceiveLineText(SocketTextStream& input, std::string& line, std::int64_t limit) {
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    return true;
  }
  for (;;) {
    const bool complete = ScanBufferedText(input, line);
    if (!WithinLimit(input, limit)) return false;
    if (complete) return true;
    // A mark at the start of a newly received block is not consumed: the input has ended.
    if (!RefillOrMark(input) || IsEndAt(input, input.position)) return true;
  }
}

// Consumes everything up to and including the next LF; a lone CR does not end it, and it
// stops in front of an end mark. False when the bytes skipped before the line end took the
// stream past the limit; the input is then cut off.
bool SkipLineEnd(SocketTextStream& input, std::int64_t limit) {
  for (;;) {
    const int byte = TakeByte(input);
    if (byte < 0 || byte == kLF) return true;
    if (byte == kCR) {
      const int next = TakeByte(input);
      if (next < 0 || next == kLF) return true;
      --input.position;
    }
    if (!WithinLimit(input, limit)) return false;
  }
}

constexpr std::int64_t kNoLimit = INT64_MAX;

bool IsAttached(const SocketTextStream& stream) { return stream.mode != StreamMode::None; }

// FlushOutput, with MSG_MORE in flags when the buffer filled in the middle of a line.
void FlushBuffered(SocketTextStream& output, int flags) {
  if (output.position == 0) return;
  SocketRecord* record = LiveRecord(output);
  if (record == nullptr) return;
  const auto buffered = static_cast<std::size_t>(output.position);
  // A failed send leaves everything buffered, and the connection's output lost: a later flush
  // sends nothing, so no byte goes out twice and nothing follows a gap.
  if (SendAll(*record, output.handle, output.buffer.data(), buffered, flags) == buffered)
    output.position = 0;
}

}  // namespace

const PlatformCalls& RealPlatform() {
  static const PlatformCalls calls{
      ::recv,
      ::send,
      ::poll,
      ::socket,
      ::connect,
      ::bind,
      ::shutdown,
      ::close,
      [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
      [](int fd, int* count) { return ::ioctl(fd, FIONREAD, count); },
      ::getsockopt,
      ::setsockopt,
      ::getpeername,
      ::recvfrom,
      ::sendto,
      ::getaddrinfo,
      ::freeaddrinfo,
      ::gethostname,
      [] { return Clock::now(); },
  };
  return calls;
}

PlatformCalls& Platform() {
  static PlatformCalls calls = RealPlatform();
  return calls;
}

void AdoptSocket(int socket) {
  if (IsSocketNumber(socket)) Sockets().Opened(socket);
}

TlsSession* TlsSessionOf(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  return record != nullptr ? record->tls.get() : nullptr;
}

void AttachTlsSession(SocketHandle socket, std::unique_ptr<TlsSession> session) {
  if (SocketRecord* record = OpenRecord(socket)) record->tls = std::move(session);
}

void FailConnection(SocketHandle socket, const std::string& reason) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return;
  record->tlsFailure = reason;
  record->outputLost = true;  // nothing more goes out in the clear
  Fail(*record, ConnectionFailure::Broken);
}

std::string RecordedTlsFailure(SocketHandle socket) {
  const SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return "";
  if (!record->tlsFailure.empty()) return record->tlsFailure;
  return record->tls ? record->tls->Failure() : "";
}

TlsTransport RawTransport() {
  return {[](int socket, char* buffer, std::size_t length) {
            return RawTakeBytes(socket, buffer, length, 0);
          },
          [](int socket, const char* data, std::size_t length) {
            return RawGiveBytes(socket, data, length, 0);
          },
          [](int socket, short events, Clock::time_point deadline) {
            return WaitFor(socket, events, deadline) == Waited::Ready;
          },
          Now};
}

TimeLimits& SocketTimeLimits() {
  static TimeLimits limits;
  return limits;
}

// --- network session ---------------------------------------------------------------------------

void StartNetwork() { networkStarted = true; }

void StopNetwork() {
  if (!networkStarted) return;
  // Like the platform's clean-up, release every socket the process still holds.
  for (SocketHandle socket : Sockets().OpenSockets()) closesocket(socket);
  networkStarted = false;
}

namespace {
// The layer's unit start and stop: before main and after it.
struct NetworkSession {
  NetworkSession() {
    Sockets();        // made first, so that it outlives this session's stop
    InitTlsEngine();  // and OpenSSL, whose clean-up at exit must follow the stop
    StartNetwork();
  }
  ~NetworkSession() { StopNetwork(); }
} networkSession;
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
  if (!networkStarted) return 0;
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
  if (!networkStarted) return -1;
  const std::vector<Destination> destinations = Destinations(host, port);
  return Traced(ConnectToFirst(destinations, Now() + SocketTimeLimits().connect), host, port);
}

IPv4Address PeerAddress(SocketHandle socket) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (!IsOpenSocket(socket) ||
      Platform().getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET)
    return 0;
  return peer.sin_addr.s_addr;
}

AddressFamily PeerFamily(SocketHandle socket) {
  const std::optional<Destination> peer = PeerDestination(socket, 0);
  if (!peer) return AddressFamily::None;
  return peer->family() == AF_INET6 ? AddressFamily::IPv6 : AddressFamily::IPv4;
}

SocketHandle OpenTcpConnectionToPeer(SocketHandle connected, Port port) {
  const std::optional<Destination> peer = PeerDestination(connected, port);
  if (!peer) return -1;
  return Traced(ConnectToFirst({*peer}, Now() + SocketTimeLimits().connect), PeerText(connected),
                port);
}

bool PollReadable(SocketHandle socket) {
  return WaitReadable(socket, std::chrono::milliseconds(0));
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds limit) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return false;
  // Nothing waits on a dead connection; a broken one reads as ready (with an error).
  if (record->failure != ConnectionFailure::None)
    return record->failure == ConnectionFailure::Broken;
  if (record->tls && record->tls->HoldsUnread()) return true;
  auto deadline = Now() + limit;
  const bool paced = record->pace == Pace::LowSpeed && SpeedDeadline(*record) <= deadline;
  if (paced) deadline = SpeedDeadline(*record);
  switch (WaitFor(socket, POLLIN, deadline)) {
    case Waited::Ready: return true;
    case Waited::TimedOut:
      if (paced) Fail(*record, ConnectionFailure::TooSlow);
      return false;
    case Waited::Failed: return false;
  }
  return false;
}

int PendingBytes(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return -1;
  const bool readable = PollReadable(socket);
  if (record->failure == ConnectionFailure::Broken) return -1;
  if (record->failure != ConnectionFailure::None) return 0;  // dead: nothing more will come
  // Through TLS the socket's bytes are records: what counts is the data they carry.
  if (record->tls) {
    const int ready = record->tls->ReadyNow();
    if (ready < 0 && !record->tls->Failure().empty()) Fail(*record, ConnectionFailure::Broken);
    return ready;
  }
  int waiting = 0;
  if (RetryInterrupted([&] { return Platform().pendingBytes(socket, &waiting); }) != 0) return -1;
  if (waiting == 0 && readable) return -1;
  return waiting;
}

void GracefulClose(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return;
  // RFC 8446 6.1: close_notify first; the drain then reads up to the peer's own.
  if (record->tls && record->failure == ConnectionFailure::None) record->tls->Close();
  if (Platform().shutdown(socket, SHUT_WR) == 0 && record->failure == ConnectionFailure::None)
    Drain(*record, socket);
  closesocket(socket);
}

ConnectionFailure HowConnectionFailed(SocketHandle socket) {
  const SocketRecord* record = OpenRecord(socket);
  return record != nullptr ? record->failure : ConnectionFailure::None;
}

void EnableLowSpeedLimit(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return;
  record->pace = Pace::LowSpeed;
  record->speedStart = Now();
  record->speedBytes = 0;
}

int send(SocketHandle socket, const char* data, int length, int flags) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr || length < 0) return -1;
  if (length == 0) return 0;
  const std::size_t sent = SendAll(*record, socket, data, static_cast<std::size_t>(length), flags);
  return sent > 0 ? static_cast<int>(sent) : -1;
}

int recv(SocketHandle socket, char* buffer, int length, int flags) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr || length < 0) return -1;
  return static_cast<int>(
      ReceiveSome(*record, socket, buffer, static_cast<std::size_t>(length), flags));
}

int closesocket(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  if (record != nullptr && record->tls) {
    if (record->failure == ConnectionFailure::None) record->tls->Close();
    record->tls.reset();
  }
  if (!IsSocketNumber(socket) || !Sockets().Closed(socket)) return -1;
  TraceClosed(socket);
  return Platform().close(socket);
}

// --- text channel ------------------------------------------------------------------------------

void AttachTextChannel(SocketHandle socket, SocketTextStream& input, SocketTextStream& output) {
  const std::uint32_t generation = IsSocketNumber(socket) ? Sockets().Generation(socket) : 0;
  for (SocketTextStream* stream : {&input, &output}) {
    stream->handle = socket;
    stream->generation = generation;
    stream->mode = StreamMode::Closed;
    stream->inputLimit = -1;
    stream->taken = 0;
    stream->markStored = false;
    stream->markIsData = false;
  }
  input.position = 0;
  input.end = 0;
  input.mode = StreamMode::Input;
  output.position = 0;
  output.mode = StreamMode::Output;
  InOutCheck();
}

void RefillInput(SocketTextStream& input) {
  DiscardBuffer(input);
  if (input.inputLimit == 0) return;
  // The availability probe before the receive is folded into the receive itself: on a closed
  // or invalid handle both fail alike.
  SocketRecord* record = LiveRecord(input);
  if (record == nullptr) return;
  std::size_t wanted = SocketTextStream::kBufferSize;
  if (input.inputLimit > 0) wanted = std::min<std::int64_t>(wanted, input.inputLimit);
  const ssize_t n = ReceiveSome(*record, input.handle, input.buffer.data(), wanted, 0);
  if (n <= 0) {
    TraceInputEnded(input.handle, record->failure);
    return;
  }
  input.end = static_cast<int>(n);
  if (input.inputLimit > 0) input.inputLimit -= n;
}

void LimitInput(SocketTextStream& input, std::int64_t bytes) {
  Trace(TraceKind::InputLimited, input.handle, {}, bytes);
  const int buffered = input.end - input.position;
  if (bytes <= buffered) {
    input.end = input.position + static_cast<int>(std::max<std::int64_t>(bytes, 0));
    input.inputLimit = 0;
  } else {
    input.inputLimit = bytes - buffered;
  }
}

std::int64_t BytesTaken(const SocketTextStream& input) {
  return input.taken + (input.markStored ? 0 : input.position);
}

void TakeEndMarkAsData(SocketTextStream& input) { input.markIsData = true; }

void StartReplyDeadline(const SocketTextStream& input) {
  StartReplyDeadline(input, SocketTimeLimits().wait);
}

void StartReplyDeadline(const SocketTextStream& input, std::chrono::milliseconds limit) {
  SocketRecord* record = LiveRecord(input);
  if (record == nullptr) return;
  record->pace = Pace::Reply;
  record->replyDeadline = Now() + limit;
}

std::string ReceiveLine(SocketTextStream& input) {
  const std::int64_t start = BytesTaken(input);
  std::string line;
  ReceiveLineText(input, line, kNoLimit);
  SkipLineEnd(input, kNoLimit);
  if (BytesTaken(input) > start) Trace(TraceKind::Received, input.handle, line);
  InOutCheck();
  return line;
}

bool ReceiveBoundedLine(SocketTextStream& input, std::size_t maxLength, std::string& line) {
  line.clear();
  const std::int64_t start = BytesTaken(input);
  const std::int64_t limit =
      start + static_cast<std::int64_t>(std::min<std::size_t>(maxLength, kNoLimit / 2));
  const bool whole = ReceiveLineText(input, line, limit) && SkipLineEnd(input, limit);
  if (!whole) line.clear();
  if (whole && BytesTaken(input) > start) Trace(TraceKind::Received, input.handle, line);
  InOutCheck();
  return whole;
}

bool InputExhausted(SocketTextStream& input) {
  bool exhausted;
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    exhausted = true;
  } else if (input.position < input.end) {
    exhausted = IsEndAt(input, input.position);
  } else {
    exhausted = TakeByte(input) < 0;
    if (!exhausted) --input.position;
  }
  InOutCheck();
  return exhausted;
}

void TransmitText(SocketTextStream& output, const std::string& text) {
  if (output.mode != StreamMode::Output) {
    SetInOutResult(kNotOpenForOutput);
    return;
  }
  const char* data = text.data();
  std::size_t left = text.size();
  for (;;) {
    const std::size_t free = SocketTextStream::kBufferSize - output.position;
    const std::size_t piece = std::min(left, free);
    std::memcpy(output.buffer.data() + output.position, data, piece);
    output.position += static_cast<int>(piece);
    data += piece;
    left -= piece;
    if (output.position < SocketTextStream::kBufferSize) return;
    FlushBuffered(output, MSG_MORE);  // in the middle of a line
    // A full buffer that cannot be sent stays as it is and the rest of the text is dropped:
    // the connection is broken for good, and retrying would never end.
    if (output.position == SocketTextStream::kBufferSize) return;
  }
}

void TransmitText(SocketTextStream& output, std::int64_t value) {
  TransmitText(output, IntToStr(value));
}

void TransmitLine(SocketTextStream& output, const std::string& text) {
  if (output.mode == StreamMode::Output) Trace(TraceKind::Sent, output.handle, text);
  TransmitText(output, text);
  TransmitText(output, std::string("\r\n"));
  if (output.mode == StreamMode::Output) {
    FlushOutput(output);
  } else if (!IsAttached(output)) {
    SetInOutResult(kNotOpen);
  }
  InOutCheck();
}

void FlushOutput(SocketTextStream& output) { FlushBuffered(output, 0); }

void CloseStream(SocketTextStream& stream) {
  if (!IsAttached(stream)) {
    SetInOutResult(kNotOpen);
  } else {
    if (stream.mode == StreamMode::Output) FlushOutput(stream);
    GracefulClose(LiveHandle(stream));
    stream.handle = -1;
  }
  InOutCheck();
}

// --- datagrams ---------------------------------------------------------------------------------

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

void ReceiveDatagram(SocketHandle socket, std::string& text) {
  text.assign(kDatagramLimit, '\0');
  sockaddr_in sender = SocketAddress(0, 0);
  socklen_t senderLength = sizeof sender;
  ssize_t n = -1;
  if (IsOpenSocket(socket)) {
    // MSG_TRUNC gives the datagram's real length, so a longer one is noticed, not cut.
    n = RetryInterrupted([&] {
      return Platform().recvfrom(socket, text.data(), kDatagramLimit, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    });
  }
  if (n <= 0 || n > kDatagramLimit) {
    text.clear();
  } else {
    text.resize(static_cast<std::size_t>(n));
  }
}

}  // namespace telwire
