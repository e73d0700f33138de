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
#include <mutex>
#include <vector>

#include "PlatformCalls.h"
#include "SecureSockets.h"
#include "telwire/Conversion.h"
#include "telwire/InOutResult.h"

namespace telwire {
namespace {

constexpr char kEndMark = 0x1A;
constexpr char kLF = 0x0A;
constexpr char kCR = 0x0D;
constexpr int kFirstSocketDescriptor = 3;  // 0 to 2 are never handed out as sockets
constexpr int kDrainBufferSize = 1024;
constexpr int kDatagramLimit = 1024;

// I/O codes of the text channel.
constexpr int kNotOpen = 103;
constexpr int kNotOpenForInput = 104;
constexpr int kNotOpenForOutput = 105;

bool networkStarted = false;

// The socket service's table of the descriptors it handed out. A close bumps the generation,
// so that a stream still holding the old number can tell that its socket is gone.
class SocketTable {
 public:
  void Opened(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    Record(socket).open = true;
  }
  // False when the socket was not open in the table (so there is nothing to close). Its TLS
  // session, if any, goes to the caller, to be ended before the descriptor is.
  bool Closed(SocketHandle socket, std::unique_ptr<TlsSession>& session) {
    std::lock_guard lock(mutex_);
    Entry& entry = Record(socket);
    if (!entry.open) return false;
    entry.open = false;
    ++entry.generation;
    session = std::move(entry.tls);
    entry.failure.clear();
    return true;
  }
  TlsSession* Session(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    const Entry& entry = Record(socket);
    return entry.open ? entry.tls.get() : nullptr;
  }
  void Attach(SocketHandle socket, std::unique_ptr<TlsSession> session) {
    std::lock_guard lock(mutex_);
    Entry& entry = Record(socket);
    if (entry.open) entry.tls = std::move(session);
  }
  void Fail(SocketHandle socket, const std::string& reason) {
    std::lock_guard lock(mutex_);
    Entry& entry = Record(socket);
    if (entry.open) entry.failure = reason;
  }
  std::string Failure(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    const Entry& entry = Record(socket);
    if (!entry.open) return "";
    if (!entry.failure.empty()) return entry.failure;
    return entry.tls ? entry.tls->Failure() : "";
  }
  // False when the connection has failed for good: nothing may cross it any more.
  bool Usable(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    return Record(socket).failure.empty();
  }
  bool IsOpen(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    return Record(socket).open;
  }
  std::uint32_t Generation(SocketHandle socket) {
    std::lock_guard lock(mutex_);
    return Record(socket).generation;
  }
  bool IsCurrent(SocketHandle socket, std::uint32_t generation) {
    std::lock_guard lock(mutex_);
    const Entry& entry = Record(socket);
    return entry.open && entry.generation == generation;
  }
  std::vector<SocketHandle> OpenSockets() {
    std::lock_guard lock(mutex_);
    std::vector<SocketHandle> open;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].open) open.push_back(static_cast<SocketHandle>(i));
    return open;
  }

 private:
  struct Entry {
    std::uint32_t generation = 0;
    bool open = false;
    std::unique_ptr<TlsSession> tls;  // the session the socket's traffic goes through
    std::string failure;              // set once the connection failed for good
  };
  Entry& Record(SocketHandle socket) {
    const auto index = static_cast<std::size_t>(socket);
    if (index >= entries_.size()) entries_.resize(index + 1);
    return entries_[index];
  }
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

SocketTable& Sockets() {
  static SocketTable table;
  return table;
}

bool IsSocketNumber(SocketHandle socket) { return socket >= kFirstSocketDescriptor; }

bool IsOpenSocket(SocketHandle socket) {
  return IsSocketNumber(socket) && Sockets().IsOpen(socket);
}

timeval ToTimeval(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

void SetTimeLimit(int fd, int option, std::chrono::milliseconds limit) {
  const timeval tv = ToTimeval(limit);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Moves a descriptor below 3 (possible when standard streams are closed) out of that range.
int AboveStandardDescriptors(int fd) {
  if (fd < 0 || fd >= kFirstSocketDescriptor) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstSocketDescriptor);
  ::close(fd);
  return moved;
}

SocketHandle CreateSocket(int type, int protocol) {
  if (!networkStarted) return -1;
  const int fd = AboveStandardDescriptors(::socket(AF_INET, type | SOCK_CLOEXEC, protocol));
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

bool Connect(SocketHandle socket, const sockaddr_in& address) {
  // Linux bounds a blocking connect by the send time limit.
  SetTimeLimit(socket, SO_SNDTIMEO, SocketTimeLimits().connect);
  const int result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (result != 0) return false;
  SetTimeLimit(socket, SO_SNDTIMEO, SocketTimeLimits().wait);
  SetTimeLimit(socket, SO_RCVTIMEO, SocketTimeLimits().wait);
  const int on = 1;  // each line leaves in its own segment, at once
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

// recv and send, retried when a signal interrupts them.
ssize_t ReceiveBytes(int fd, char* buffer, std::size_t length, int flags) {
  ssize_t n;
  do n = Platform().recv(fd, buffer, length, flags);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SendBytes(int fd, const char* data, std::size_t length) {
  ssize_t n;
  do n = Platform().send(fd, data, length, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

// The socket's receive and send: through its TLS session when one is attached, never at all
// once the connection failed for good.
ssize_t ReceiveOn(SocketHandle socket, char* buffer, std::size_t length) {
  if (TlsSession* session = Sockets().Session(socket))
    return session->Read(buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
  if (!Sockets().Usable(socket)) return -1;
  return ReceiveBytes(socket, buffer, length, 0);
}

// With more, the bytes are part of a line whose end follows (a session may hold them till then).
ssize_t SendOn(SocketHandle socket, const char* data, std::size_t length, bool more = false) {
  if (TlsSession* session = Sockets().Session(socket))
    return session->Write(data, static_cast<int>(std::min<std::size_t>(length, INT_MAX)), more);
  if (!Sockets().Usable(socket)) return -1;
  return SendBytes(socket, data, length);
}

// --- text channel steps --------------------------------------------------------------------

// The handle a stream may act on: its own while the socket it was attached to is still open,
// else -1, whose platform calls fail.
SocketHandle LiveHandle(const SocketTextStream& stream) {
  if (!IsSocketNumber(stream.handle)) return -1;
  return Sockets().IsCurrent(stream.handle, stream.generation) ? stream.handle : -1;
}

// Refills and, when nothing came, stores the end mark as the next unread byte.
// True when bytes came.
bool RefillOrMark(SocketTextStream& input) {
  RefillInput(input);
  if (input.end > 0) return true;
  input.buffer[input.position] = kEndMark;
  ++input.end;
  return false;
}

// Takes the next byte; -1 stands for end of input (the mark then stays unread).
int TakeByte(SocketTextStream& input) {
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    return -1;
  }
  if (input.position >= input.end && !RefillOrMark(input)) return -1;
  const char byte = input.buffer[input.position];
  if (byte == kEndMark) return -1;
  ++input.position;
  return static_cast<unsigned char>(byte);
}

// The first byte that ends or shapes a line (LF, CR or the end mark), or stop. Three
// vectorised searches, each over what the one before left, beat one test per byte.
const char* FindSpecial(const char* start, const char* stop) {
  for (const char special : {kLF, kCR, kEndMark}) {
    if (const void* found = std::memchr(start, special, static_cast<std::size_t>(stop - start)))
      stop = static_cast<const char*>(found);
  }
  return stop;
}

// Collects the line's text from the buffered bytes; true when the line's text is complete.
bool ScanBufferedText(SocketTextStream& input, std::string& line) {
  const char* const buffer = input.buffer.data();
  while (input.position < input.end) {
    const char* start = buffer + input.position;
    const char* stop = buffer + input.end;
    const char* special = FindSpecial(start, stop);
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
  input.position = 0;
  input.end = 0;
  input.inputLimit = 0;
}

// False when the line took more than maxLength bytes (dropped CRs count too, so a flood of
// them is stopped as well); the input is then cut off.
bool ReceiveLineText(SocketTextStream& input, std::string& line, std::size_t maxLength) {
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    return true;
  }
  std::size_t taken = 0;
  for (;;) {
    const int from = input.position;
    const bool complete = ScanBufferedText(input, line);
    taken += static_cast<std::size_t>(input.position - from);
    if (taken > maxLength) {
      CutOff(input);
      return false;
    }
    if (complete) return true;
    // A mark at the start of a newly received block is not consumed: the input has ended.
    if (!RefillOrMark(input) || input.buffer[input.position] == kEndMark) return true;
  }
}

// Consumes everything up to and including the next LF; a lone CR does not end it, and it
// stops in front of an end mark.
void SkipLineEnd(SocketTextStream& input) {
  for (;;) {
    const int byte = TakeByte(input);
    if (byte < 0 || byte == kLF) return;
    if (byte != kCR) continue;
    const int next = TakeByte(input);
    if (next < 0 || next == kLF) return;
    --input.position;
  }
}

bool IsAttached(const SocketTextStream& stream) { return stream.mode != StreamMode::None; }

// FlushOutput; with more, in the middle of a text whose line end follows.
void FlushBuffered(SocketTextStream& output, bool more) {
  if (output.position == 0) return;
  const SocketHandle socket = LiveHandle(output);
  if (socket < 0) return;
  const char* data = output.buffer.data();
  std::size_t left = static_cast<std::size_t>(output.position);
  while (left > 0) {
    const ssize_t n = SendOn(socket, data, left, more);
    if (n <= 0) return;  // everything stays buffered
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  output.position = 0;
}

}  // namespace

PlatformCalls& Platform() {
  static PlatformCalls calls{::recv, ::send};
  return calls;
}

void AdoptSocket(int socket) {
  if (IsSocketNumber(socket)) Sockets().Opened(socket);
}

TlsSession* TlsSessionOf(SocketHandle socket) {
  return IsSocketNumber(socket) ? Sockets().Session(socket) : nullptr;
}

void AttachTlsSession(SocketHandle socket, std::unique_ptr<TlsSession> session) {
  if (IsSocketNumber(socket)) Sockets().Attach(socket, std::move(session));
}

void FailConnection(SocketHandle socket, const std::string& reason) {
  if (IsSocketNumber(socket)) Sockets().Fail(socket, reason);
}

std::string RecordedTlsFailure(SocketHandle socket) {
  return IsSocketNumber(socket) ? Sockets().Failure(socket) : "";
}

TlsTransport RawTransport() {
  return {[](int socket, char* buffer, std::size_t length) {
            return ReceiveBytes(socket, buffer, length, 0);
          },
          SendBytes,
          [](int socket, short events, std::chrono::steady_clock::time_point deadline) {
            for (;;) {
              const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now());
              pollfd entry{socket, events, 0};
              const int result =
                  ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
              if (result > 0) return true;
              if (result == 0 || errno != EINTR) return false;
            }
          }};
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
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  IPv4Address address = 0;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    break;
  }
  ::freeaddrinfo(found);
  return address;
}

SocketHandle OpenTcpConnection(const std::string& host, Port port) {
  const SocketHandle socket = CreateSocket(SOCK_STREAM, 0);
  if (socket < 0) return -1;
  const sockaddr_in address = SocketAddress(ResolveHost(host), port);
  // Address 0 would reach this host on Linux; it names no server.
  if (address.sin_addr.s_addr == 0 || !Connect(socket, address)) {
    GracefulClose(socket);
    return -1;
  }
  return socket;
}

IPv4Address PeerAddress(SocketHandle socket) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (!IsOpenSocket(socket) ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET)
    return 0;
  return peer.sin_addr.s_addr;
}

bool PollReadable(SocketHandle socket) {
  return WaitReadable(socket, std::chrono::milliseconds(0));
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds limit) {
  if (!IsOpenSocket(socket)) return false;
  if (const TlsSession* session = Sockets().Session(socket); session && session->HoldsUnread())
    return true;
  pollfd entry{socket, POLLIN, 0};
  int result;
  do result = ::poll(&entry, 1, static_cast<int>(limit.count()));
  while (result < 0 && errno == EINTR);
  return result > 0 && (entry.revents & POLLNVAL) == 0;
}

int PendingBytes(SocketHandle socket) {
  // Through TLS the socket's bytes are records: what counts is the data they carry.
  if (TlsSession* session = TlsSessionOf(socket)) return session->ReadyNow();
  if (IsOpenSocket(socket) && !Sockets().Usable(socket)) return -1;  // failed for good
  const bool readable = PollReadable(socket);
  int waiting = 0;
  if (!IsOpenSocket(socket) || ::ioctl(socket, FIONREAD, &waiting) != 0) return -1;
  if (waiting == 0 && readable) return -1;
  return waiting;
}

void GracefulClose(SocketHandle socket) {
  if (!IsOpenSocket(socket)) return;
  if (TlsSession* session = Sockets().Session(socket)) session->Close();
  if (::shutdown(socket, SHUT_WR) == 0) {
    // A peer that never stops sending would hold the close for ever: the whole drain gets one
    // wait limit, after which the close goes ahead with the rest unread.
    const auto deadline = std::chrono::steady_clock::now() + SocketTimeLimits().wait;
    char drain[kDrainBufferSize];
    while (ReceiveBytes(socket, drain, sizeof drain, 0) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
    }
  }
  closesocket(socket);
}

int send(SocketHandle socket, const char* data, int length, int flags) {
  if (!IsOpenSocket(socket) || length < 0) return -1;
  if (TlsSessionOf(socket) != nullptr || !Sockets().Usable(socket))
    return static_cast<int>(SendOn(socket, data, static_cast<std::size_t>(length)));
  ssize_t n;
  do n = Platform().send(socket, data, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int recv(SocketHandle socket, char* buffer, int length, int flags) {
  if (!IsOpenSocket(socket) || length < 0) return -1;
  if (TlsSessionOf(socket) != nullptr || !Sockets().Usable(socket))
    return static_cast<int>(ReceiveOn(socket, buffer, static_cast<std::size_t>(length)));
  return static_cast<int>(ReceiveBytes(socket, buffer, static_cast<std::size_t>(length), flags));
}

int closesocket(SocketHandle socket) {
  std::unique_ptr<TlsSession> session;
  if (!IsSocketNumber(socket) || !Sockets().Closed(socket, session)) return -1;
  if (session) session->Close();
  session.reset();
  return ::close(socket);
}

// --- text channel ------------------------------------------------------------------------------

void AttachTextChannel(SocketHandle socket, SocketTextStream& input, SocketTextStream& output) {
  const std::uint32_t generation = IsSocketNumber(socket) ? Sockets().Generation(socket) : 0;
  for (SocketTextStream* stream : {&input, &output}) {
    stream->handle = socket;
    stream->generation = generation;
    stream->mode = StreamMode::Closed;
    stream->inputLimit = -1;
  }
  input.position = 0;
  input.end = 0;
  input.mode = StreamMode::Input;
  output.position = 0;
  output.mode = StreamMode::Output;
  InOutCheck();
}

void RefillInput(SocketTextStream& input) {
  input.position = 0;
  input.end = 0;
  if (input.inputLimit == 0) return;
  // The availability probe before the receive is folded into the receive itself: on a closed
  // or invalid handle both fail alike.
  const SocketHandle socket = LiveHandle(input);
  if (socket < 0) return;
  std::size_t wanted = SocketTextStream::kBufferSize;
  if (input.inputLimit > 0) wanted = std::min<std::int64_t>(wanted, input.inputLimit);
  const ssize_t n = ReceiveOn(socket, input.buffer.data(), wanted);
  if (n <= 0) return;
  input.end = static_cast<int>(n);
  if (input.inputLimit > 0) input.inputLimit -= n;
}

void LimitInput(SocketTextStream& input, std::int64_t bytes) {
  const int buffered = input.end - input.position;
  if (bytes <= buffered) {
    input.end = input.position + static_cast<int>(std::max<std::int64_t>(bytes, 0));
    input.inputLimit = 0;
  } else {
    input.inputLimit = bytes - buffered;
  }
}

std::string ReceiveLine(SocketTextStream& input) {
  std::string line;
  ReceiveLineText(input, line, std::string::npos);
  SkipLineEnd(input);
  InOutCheck();
  return line;
}

bool ReceiveBoundedLine(SocketTextStream& input, std::size_t maxLength, std::string& line) {
  line.clear();
  const bool whole = ReceiveLineText(input, line, maxLength);
  if (!whole) line.clear();
  SkipLineEnd(input);
  InOutCheck();
  return whole;
}

bool InputExhausted(SocketTextStream& input) {
  bool exhausted;
  if (input.mode != StreamMode::Input) {
    SetInOutResult(kNotOpenForInput);
    exhausted = true;
  } else if (input.position < input.end) {
    exhausted = input.buffer[input.position] == kEndMark;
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
    FlushBuffered(output, true);
    // A full buffer that cannot be sent stays as it is and the rest of the text is dropped:
    // the connection is broken, and retrying would never end.
    if (output.position == SocketTextStream::kBufferSize) return;
  }
}

void TransmitText(SocketTextStream& output, std::int64_t value) {
  TransmitText(output, IntToStr(value));
}

void TransmitLine(SocketTextStream& output, const std::string& text) {
  TransmitText(output, text);
  TransmitText(output, std::string("\r\n"));
  if (output.mode == StreamMode::Output) {
    FlushOutput(output);
  } else if (!IsAttached(output)) {
    SetInOutResult(kNotOpen);
  }
  InOutCheck();
}

void FlushOutput(SocketTextStream& output) { FlushBuffered(output, false); }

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
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    closesocket(socket);
    return -1;
  }
  const int broadcast = 32;  // any nonzero value switches it on
  if (::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0) {
    closesocket(socket);
    return -1;
  }
  return socket;
}

int BroadcastDatagram(SocketHandle socket, Port port, const std::string& text) {
  if (!IsOpenSocket(socket)) return -1;
  const sockaddr_in destination = SocketAddress(INADDR_BROADCAST, port);
  ssize_t n;
  do
    n = ::sendto(socket, text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

void ReceiveDatagram(SocketHandle socket, std::string& text) {
  text.assign(kDatagramLimit, '\0');
  sockaddr_in sender = SocketAddress(0, 0);
  socklen_t senderLength = sizeof sender;
  ssize_t n = -1;
  if (IsOpenSocket(socket)) {
    // MSG_TRUNC gives the datagram's real length, so a longer one is noticed, not cut.
    do
      n = ::recvfrom(socket, text.data(), kDatagramLimit, MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
    while (n < 0 && errno == EINTR);
  }
  if (n <= 0 || n > kDatagramLimit) {
    text.clear();
  } else {
    text.resize(static_cast<std::size_t>(n));
  }
}

}  // namespace telwire
