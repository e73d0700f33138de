// The bytes of a connected socket: the receive and send paced by the connection's deadlines,
// the waits for readiness, and the drain of a graceful close.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "SecureSockets.h"
#include "SocketLayer.h"
#include "telwire/SystemCall.h"

namespace telwire {
namespace {

constexpr int kDrainBufferSize = 1024;
constexpr std::size_t kDrainLimit = 1 << 20;  // a close reads no more than this of a flood

// --- pacing and deadlines --------------------------------------------------------------------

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

// --- crossing to the platform ----------------------------------------------------------------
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

// --- the read-ahead ----------------------------------------------------------------------------

// Hands out held bytes, at most length; a peek leaves them held.
std::size_t TakeHeld(ReadAhead& ahead, char* buffer, std::size_t length, bool peek) {
  const std::size_t n = std::min(length, ahead.Held());
  std::memcpy(buffer, ahead.bytes.get() + ahead.start, n);
  if (!peek) ahead.start += n;
  return n;
}

// Moves the held bytes to the front and receives what the kernel has after them into the room
// behind, without waiting: as RawTakeBytes. A failure behind held bytes waits for the receive
// after them.
ssize_t TopUp(ReadAhead& ahead, int fd) {
  if (!ahead.bytes) ahead.bytes.reset(new char[ReadAhead::kSize]);
  const std::size_t held = ahead.Held();
  std::memmove(ahead.bytes.get(), ahead.bytes.get() + ahead.start, held);
  ahead.start = 0;
  ahead.end = held;
  const ssize_t n = RawTakeBytes(fd, ahead.bytes.get() + held, ReadAhead::kSize - held, 0);
  if (n > 0) ahead.end += static_cast<std::size_t>(n);
  if (n < 0 && held > 0 && !WouldBlock()) ahead.error = errno;
  return n;
}

// A receive in the clear. A small one is served from the read-ahead, which is topped up from
// the kernel when it holds less than is asked for, so that the receive gets what one straight
// from the kernel would have. Large receives and receives with flags go to the platform as
// they are, after the held bytes.
ssize_t TakeClearBytes(ReadAhead& ahead, int fd, char* buffer, std::size_t length, int flags) {
  if (ahead.Held() == 0 && ahead.error != 0) {
    errno = std::exchange(ahead.error, 0);
    return -1;
  }
  if (flags == 0 && length < ReadAhead::kSize) {
    if (ahead.Held() < length) {
      const ssize_t n = TopUp(ahead, fd);
      if (ahead.Held() == 0) return n;  // the peer's close, a failure, or nothing yet
    }
    return static_cast<ssize_t>(TakeHeld(ahead, buffer, length, false));
  }
  if (ahead.Held() == 0) return RawTakeBytes(fd, buffer, length, flags);
  const std::size_t taken = TakeHeld(ahead, buffer, length, (flags & MSG_PEEK) != 0);
  if (taken == length || flags != 0) return static_cast<ssize_t>(taken);
  const ssize_t more = RawTakeBytes(fd, buffer + taken, length - taken, 0);
  if (more < 0 && !WouldBlock()) ahead.error = errno;
  return static_cast<ssize_t>(taken) + std::max<ssize_t>(more, 0);
}

ssize_t TakeBytes(SocketRecord& record, int fd, char* buffer, std::size_t length, int flags) {
  if (record.tls) return record.tls->Read(buffer, ClampedLength(length));
  return TakeClearBytes(record.readAhead, fd, buffer, length, flags);
}

// MSG_MORE marks bytes of a line whose end follows: a TLS session may hold them till then. In
// the clear they go at once, as always.
ssize_t GiveBytes(SocketRecord& record, int fd, const char* data, std::size_t length, int flags) {
  if (record.tls) return record.tls->Write(data, ClampedLength(length), (flags & MSG_MORE) != 0);
  return RawGiveBytes(fd, data, length, flags & ~MSG_MORE);
}

// Reads and drops what the peer still sends until it closes, for one wait limit (after a
// complete exchange, drainAfterExchange) and kDrainLimit bytes at most, the read-ahead's
// included; the limit is checked before each receive.
void Drain(SocketRecord& record, int fd) {
  const TimeLimits& limits = SocketTimeLimits();
  const auto deadline = Now() + (record.exchangeComplete ? limits.drainAfterExchange : limits.wait);
  char drain[kDrainBufferSize];
  std::size_t drained = record.readAhead.Held();
  record.readAhead = ReadAhead{};
  while (drained < kDrainLimit && Now() < deadline) {
    if (WaitFor(fd, POLLIN, deadline) != Waited::Ready) return;
    const ssize_t n = record.tls ? record.tls->Read(drain, sizeof drain)
                                 : RawTakeBytes(fd, drain, sizeof drain, 0);
    if (n == 0 || (n < 0 && !WouldBlock())) return;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

void Fail(SocketRecord& record, ConnectionFailure failure) {
  if (record.failure == ConnectionFailure::None) record.failure = failure;
}

void FailWaiting(SocketRecord& record, StalledWait wait) {
  if (record.failure != ConnectionFailure::None) return;
  record.stalled = wait;
  Fail(record,
       record.pace == Pace::LowSpeed ? ConnectionFailure::TooSlow : ConnectionFailure::TimedOut);
}

ssize_t ReceiveSome(SocketRecord& record, int fd, char* buffer, std::size_t length, int flags) {
  std::optional<Clock::time_point> deadline;  // fixed when the wait starts
  while (record.failure == ConnectionFailure::None) {
    const ssize_t n = TakeBytes(record, fd, buffer, length, flags);
    if (n > 0) {
      Moved(record, static_cast<std::size_t>(n));
      record.replyArriving = true;
    }
    if (n >= 0) return n;
    if (!WouldBlock()) break;
    if (!deadline) deadline = ReceiveDeadline(record);
    const Waited waited = WaitFor(fd, POLLIN, *deadline);
    // A reply's deadline may pass while its bytes still come: that is no silence.
    if (waited == Waited::TimedOut)
      FailWaiting(record, record.pace == Pace::Reply && record.replyArriving ? StalledWait::Rest
                                                                             : StalledWait::Data);
    if (waited == Waited::Failed) break;
  }
  Fail(record, ConnectionFailure::Broken);
  return -1;
}

// Any failure loses the output for good: after a send that took part of the bytes, sending
// again could only put bytes on the wire twice or leave a gap. A peer that takes nothing within
// the wait is a time-out, not a break. On a connection that timed out the send is tried
// without waiting ("if the socket still takes it").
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
    Waited waited = Waited::Failed;
    if (n < 0 && WouldBlock() && mayWait) {
      if (!deadline) deadline = SendDeadline(record);
      waited = WaitFor(fd, POLLOUT, *deadline);
      if (waited == Waited::Ready) continue;
    }
    record.outputLost = true;
    if (waited == Waited::TimedOut) FailWaiting(record, StalledWait::Room);
    Fail(record, ConnectionFailure::Broken);
    break;
  }
  return sent;
}

bool HoldsReadAhead(SocketHandle socket) {
  const SocketRecord* record = OpenRecord(socket);
  return record != nullptr && record->readAhead.Held() > 0;
}

int ReceiveAfterFailedSend(SocketHandle socket, char* buffer, int length) {
  const RecordInUse use(socket);
  SocketRecord* record = use.get();
  // A TLS session ends with the failed write; in the clear the kernel still holds what came
  // before the peer's close or reset.
  if (record == nullptr || length <= 0 || !record->outputLost || record->tls) return -1;
  ReadAhead& ahead = record->readAhead;
  if (ahead.Held() > 0)
    return static_cast<int>(TakeHeld(ahead, buffer, static_cast<std::size_t>(length), false));
  const ssize_t n = RawTakeBytes(socket, buffer, static_cast<std::size_t>(length), 0);
  return n >= 0 ? static_cast<int>(n) : -1;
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

bool PollReadable(SocketHandle socket) {
  return WaitReadable(socket, std::chrono::milliseconds(0));
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds limit) {
  const RecordInUse use(socket);
  SocketRecord* record = use.get();
  if (record == nullptr) return false;
  // Nothing waits on a dead connection; a broken one reads as ready (with an error).
  if (record->failure != ConnectionFailure::None)
    return record->failure == ConnectionFailure::Broken;
  if (record->tls && record->tls->HoldsUnread()) return true;
  if (record->readAhead.Held() > 0) return true;
  auto deadline = Now() + limit;
  const bool paced = record->pace == Pace::LowSpeed && SpeedDeadline(*record) <= deadline;
  if (paced) deadline = SpeedDeadline(*record);
  switch (WaitFor(socket, POLLIN, deadline)) {
    case Waited::Ready: return true;
    case Waited::TimedOut:
      if (paced) FailWaiting(*record, StalledWait::Data);
      return false;
    case Waited::Failed: return false;
  }
  return false;
}

int PendingBytes(SocketHandle socket) {
  const RecordInUse use(socket);
  SocketRecord* record = use.get();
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
  // In the clear, the bytes held come first: while they are fewer than half the read-ahead it
  // is topped up, so that a reader taking pieces of what this counts meets no cut where a fill
  // ended, and what the kernel has does not cost a call of its own every time.
  ReadAhead& ahead = record->readAhead;
  if (ahead.Held() > 0) {
    if (ahead.Held() < ReadAhead::kSize / 2) TopUp(ahead, socket);
    return static_cast<int>(ahead.Held());
  }
  int waiting = 0;
  if (RetryInterrupted([&] { return Platform().pendingBytes(socket, &waiting); }) != 0) return -1;
  if (waiting == 0 && readable) return -1;
  return waiting;
}

void GracefulClose(SocketHandle socket) {
  std::uint32_t life = 0;
  {
    const RecordInUse use(socket);
    SocketRecord* record = use.get();
    if (record == nullptr) return;
    life = use.life();
    // RFC 8446 6.1: close_notify first; the drain then reads up to the peer's own.
    if (record->tls && record->failure == ConnectionFailure::None) record->tls->Close();
    if (Platform().shutdown(socket, SHUT_WR) == 0 && record->failure == ConnectionFailure::None)
      Drain(*record, socket);
  }
  CloseSocketOfLife(socket, &life);
}

void MarkExchangeComplete(SocketHandle socket) {
  if (SocketRecord* record = OpenRecord(socket)) record->exchangeComplete = true;
}

void EnableLowSpeedLimit(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return;
  record->pace = Pace::LowSpeed;
  record->speedStart = Now();
  record->speedBytes = 0;
}

int send(SocketHandle socket, const char* data, int length, int flags) {
  const RecordInUse use(socket);
  SocketRecord* record = use.get();
  if (record == nullptr || length < 0) return -1;
  if (length == 0) return 0;
  const std::size_t sent = SendAll(*record, socket, data, static_cast<std::size_t>(length), flags);
  return sent > 0 ? static_cast<int>(sent) : -1;
}

int recv(SocketHandle socket, char* buffer, int length, int flags) {
  const RecordInUse use(socket);
  SocketRecord* record = use.get();
  if (record == nullptr || length < 0) return -1;
  return static_cast<int>(
      ReceiveSome(*record, socket, buffer, static_cast<std::size_t>(length), flags));
}

}  // namespace telwire
