#pragma once
// The socket layer's own parts, shared by its files and by nothing above: the table of the
// sockets it made and their records, the paced receive and send over them, and the waits the
// platform calls are bounded by. Not installed.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "PlatformCalls.h"
#include "TlsSession.h"
#include "telwire/telwire.h"

namespace telwire {

using Clock = std::chrono::steady_clock;

constexpr int kFirstSocketDescriptor = 3;  // 0 to 2 are never handed out as sockets

// --- the platform calls, bounded (PlatformCalls.cpp) ---------------------------------------------

/// The clock the deadlines are measured on.
Clock::time_point Now();

/// poll until the deadline: the number of ready entries, 0 when the deadline passed, -1 on a
/// failure. A signal resumes the wait against the same deadline, so that signals arriving more
/// often than the limit cannot stretch it.
int PollUntil(pollfd* entries, nfds_t count, Clock::time_point deadline);

enum class Waited { Ready, TimedOut, Failed };
/// Waits for the events on one descriptor until the deadline; an invalid one fails.
Waited WaitFor(int fd, short events, Clock::time_point deadline);

/// True when the last call failed only because it would have blocked.
bool WouldBlock();

// --- the table and its records (SocketTable.cpp) ------------------------------------------------

/// How the waits of a connection are bounded.
enum class Pace : std::uint8_t {
  PerWait,   ///< each wait for data or for room gets one wait limit from its start
  Reply,     ///< receives end at one deadline (a whole reply); sends as PerWait
  LowSpeed,  ///< both ways: lowSpeedBytes must move in every lowSpeedTime
};

/// The bytes a plaintext stream socket received ahead of its reader, as the platform's own
/// stack keeps them: made at the first small receive, freed at the socket's close.
struct ReadAhead {
  static constexpr std::size_t kSize = 64 * 1024;
  std::unique_ptr<char[]> bytes;
  std::size_t start = 0;  // the first held byte
  std::size_t end = 0;    // past the last one
  int error = 0;          // a receive's failure met behind held bytes, given to the next receive
  std::size_t Held() const { return end - start; }
};

/// What the layer knows of a socket it made. A close bumps the generation, so that a stream
/// still holding the old number can tell that its socket is gone. The state of a connection
/// lives here, so that everything acting on the socket sees it.
struct SocketRecord {
  std::uint32_t generation = 0;
  bool open = false;
  ConnectionFailure failure = ConnectionFailure::None;  // the first failure, sticky
  StalledWait stalled = StalledWait::None;              // the wait a time-out ended
  bool outputLost = false;  // a send failed: nothing more may go out, or bytes would be lost
  Pace pace = Pace::PerWait;
  Clock::time_point replyDeadline{};
  bool replyArriving = false;      // bytes came since the reply deadline was set
  Clock::time_point speedStart{};  // the low-speed window: since then speedBytes moved
  std::size_t speedBytes = 0;
  bool exchangeComplete = false;    // the close drains for drainAfterExchange alone
  ReadAhead readAhead;              // in the clear only: a handshake refuses held bytes
  std::unique_ptr<TlsSession> tls;  // once attached, the connection's bytes go through it
  std::string tlsFailure;           // why TLS failed on the connection, if it did
  TlsFailureKind tlsFailureKind = TlsFailureKind::None;
  // Under the table's lock: the calls holding the record (RecordInUse), and whether a close
  // came while they did, so that the last of them closes the descriptor.
  int users = 0;
  bool closeDeferred = false;
};

/// True when the started-up service may make sockets.
bool NetworkStarted();
/// True for a number the layer may have handed out as a socket.
bool IsSocketNumber(SocketHandle socket);
/// The record of an open socket in the life given (its generation); nullptr for any other.
SocketRecord* OpenRecordOfLife(SocketHandle socket, std::uint32_t generation);
/// The record of an open socket of the layer; nullptr for any other number. Records are never
/// moved, so a record found stays valid.
SocketRecord* OpenRecord(SocketHandle socket);
bool IsOpenSocket(SocketHandle socket);
/// Which life of the descriptor is the present one (0 for a number never opened).
std::uint32_t SocketGeneration(SocketHandle socket);
/// A new socket of the family, entered in the table; -1 on failure or before the start.
SocketHandle CreateSocket(int type, int protocol, int family = AF_INET);

/// An open socket's record, held for a call that may wait on it or act on its TLS session. A
/// close from another thread meanwhile shuts the socket down, which wakes the wait, and leaves
/// the descriptor to the last call holding the record: its number cannot be handed out again
/// while a call still writes into the record. Empty (get() null) for any other number.
class RecordInUse {
 public:
  explicit RecordInUse(SocketHandle socket);
  /// The record of the socket in the life the stream was attached to.
  explicit RecordInUse(const SocketTextStream& stream);
  ~RecordInUse();
  RecordInUse(const RecordInUse&) = delete;
  RecordInUse& operator=(const RecordInUse&) = delete;
  SocketRecord* get() const { return record_; }
  /// The life of the socket the record is held in.
  std::uint32_t life() const { return life_; }

 private:
  SocketHandle socket_;
  std::uint32_t life_ = 0;
  SocketRecord* record_;
};

/// closesocket, but only while the socket is in the life given (any, for null): a socket that
/// another thread closed meanwhile, and whose number may name a new socket, is left alone.
int CloseSocketOfLife(SocketHandle socket, const std::uint32_t* generation);

/// An IPv4 socket address.
inline sockaddr_in SocketAddress(IPv4Address address, Port port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  return sa;
}

// --- the bytes of a connected socket (SocketIO.cpp) ---------------------------------------------

/// Notes a failure; the first one is the one reported.
void Fail(SocketRecord& record, ConnectionFailure failure);
/// Notes that a wait ended at its limit: TooSlow under the low-speed limit, else TimedOut.
void FailWaiting(SocketRecord& record, StalledWait wait);
/// Receives what has arrived, waiting for it within the connection's pace: bytes received, 0 at
/// the peer's close, -1 when the connection failed (now or before).
ssize_t ReceiveSome(SocketRecord& record, int fd, char* buffer, std::size_t length, int flags);
/// Sends all the bytes, waiting for room within the connection's pace; the bytes sent.
std::size_t SendAll(SocketRecord& record, int fd, const char* data, std::size_t length, int flags);

}  // namespace telwire
