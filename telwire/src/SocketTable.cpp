// The table of the sockets the layer made, their records, and the service's start and stop.

#include <fcntl.h>

#include <mutex>
#include <utility>
#include <vector>

#include "SecureSockets.h"
#include "SocketLayer.h"
#include "telwire/SystemCall.h"
#include "telwire/Trace.h"

namespace telwire {
namespace {

bool networkStarted = false;

// The socket service's table of the descriptors it handed out. It grows only for a socket the
// layer opened; any other number is looked up at no cost. Records are never moved, so a
// record found stays valid.
class SocketTable {
 public:
  // What a closed socket's record held that its close disposes of, taken out under the lock:
  // once the descriptor is closed its number, and the record, may be another socket's.
  struct Leftovers {
    std::unique_ptr<TlsSession> tls;
    ReadAhead readAhead;
    bool intact = false;  // the connection had not failed: a TLS session may say close_notify
  };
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
  enum class Closing { NotOpen, Now, Deferred };
  // Ends the socket's life in the table: Now when its descriptor is to be closed at once,
  // Deferred when calls still hold its record (the last of them closes it).
  Closing Closed(SocketHandle socket, const std::uint32_t* generation, Leftovers& left) {
    std::lock_guard lock(mutex_);
    SocketRecord* record = Live(socket, generation);
    if (record == nullptr) return Closing::NotOpen;
    record->open = false;
    ++record->generation;
    if (record->users > 0) {
      record->closeDeferred = true;
      return Closing::Deferred;
    }
    TakeLeftovers(*record, left);
    return Closing::Now;
  }
  // The record of an open socket (in the life given, if one is); nullptr for any other number.
  SocketRecord* Open(SocketHandle socket, const std::uint32_t* generation = nullptr) {
    std::lock_guard lock(mutex_);
    return Live(socket, generation);
  }
  // Open, counting the caller among the record's users.
  SocketRecord* Use(SocketHandle socket, const std::uint32_t* generation, std::uint32_t& life) {
    std::lock_guard lock(mutex_);
    SocketRecord* record = Live(socket, generation);
    if (record == nullptr) return nullptr;
    ++record->users;
    life = record->generation;
    return record;
  }
  // True when the caller was the last user of a socket closed meanwhile: it closes it.
  bool Release(SocketRecord& record, Leftovers& left) {
    std::lock_guard lock(mutex_);
    if (--record.users > 0 || !record.closeDeferred) return false;
    record.closeDeferred = false;
    TakeLeftovers(record, left);
    return true;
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
  static void TakeLeftovers(SocketRecord& record, Leftovers& left) {
    left.tls = std::move(record.tls);
    left.readAhead = std::exchange(record.readAhead, ReadAhead{});
    left.intact = record.failure == ConnectionFailure::None;
  }
  SocketRecord* Live(SocketHandle socket, const std::uint32_t* generation) {
    SocketRecord* record = Find(socket);
    if (record == nullptr || !record->open) return nullptr;
    return generation == nullptr || record->generation == *generation ? record : nullptr;
  }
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

// Moves a descriptor below 3 (possible when standard streams are closed) out of that range.
int AboveStandardDescriptors(int fd) {
  if (fd < 0 || fd >= kFirstSocketDescriptor) return fd;
  const int moved = RetryInterrupted(
      [&] { return Platform().fcntl(fd, F_DUPFD_CLOEXEC, kFirstSocketDescriptor); });
  Platform().close(fd);
  return moved;
}

}  // namespace

bool NetworkStarted() { return networkStarted; }

bool IsSocketNumber(SocketHandle socket) { return socket >= kFirstSocketDescriptor; }

SocketRecord* OpenRecord(SocketHandle socket) {
  return IsSocketNumber(socket) ? Sockets().Open(socket) : nullptr;
}

SocketRecord* OpenRecordOfLife(SocketHandle socket, std::uint32_t generation) {
  return IsSocketNumber(socket) ? Sockets().Open(socket, &generation) : nullptr;
}

bool IsOpenSocket(SocketHandle socket) { return OpenRecord(socket) != nullptr; }

RecordInUse::RecordInUse(SocketHandle socket)
    : socket_(socket),
      record_(IsSocketNumber(socket) ? Sockets().Use(socket, nullptr, life_) : nullptr) {}

RecordInUse::RecordInUse(const SocketTextStream& stream)
    : socket_(stream.handle),
      record_(IsSocketNumber(stream.handle)
                  ? Sockets().Use(stream.handle, &stream.generation, life_)
                  : nullptr) {}

RecordInUse::~RecordInUse() {
  SocketTable::Leftovers left;
  if (record_ == nullptr || !Sockets().Release(*record_, left)) return;
  // Closed by another thread while this call held it: no close_notify on a cancelled one.
  Platform().close(socket_);
}

std::uint32_t SocketGeneration(SocketHandle socket) {
  return IsSocketNumber(socket) ? Sockets().Generation(socket) : 0;
}

SocketHandle CreateSocket(int type, int protocol, int family) {
  if (!networkStarted) return -1;
  const int fd = AboveStandardDescriptors(Platform().socket(family, type | SOCK_CLOEXEC, protocol));
  if (fd < 0) return -1;
  Sockets().Opened(fd);
  return fd;
}

void AdoptSocket(int socket) {
  if (IsSocketNumber(socket)) Sockets().Opened(socket);
}

int closesocket(SocketHandle socket) { return CloseSocketOfLife(socket, nullptr); }

int CloseSocketOfLife(SocketHandle socket, const std::uint32_t* generation) {
  if (!IsSocketNumber(socket)) return -1;
  SocketTable::Leftovers left;
  switch (Sockets().Closed(socket, generation, left)) {
    case SocketTable::Closing::NotOpen: return -1;
    case SocketTable::Closing::Deferred:
      // A call of another thread waits on the socket: the shutdown wakes it, and it closes the
      // descriptor as it leaves.
      Platform().shutdown(socket, SHUT_RDWR);
      TraceClosed(socket);
      return 0;
    case SocketTable::Closing::Now: break;
  }
  if (left.tls && left.intact) left.tls->Close();
  left.tls.reset();
  TraceClosed(socket);
  return Platform().close(socket);
}

ConnectionFailure HowConnectionFailed(SocketHandle socket) {
  const SocketRecord* record = OpenRecord(socket);
  return record != nullptr ? record->failure : ConnectionFailure::None;
}

StalledWait HowConnectionStalled(SocketHandle socket) {
  const SocketRecord* record = OpenRecord(socket);
  return record != nullptr ? record->stalled : StalledWait::None;
}

TimeLimits& SocketTimeLimits() {
  static TimeLimits limits;
  return limits;
}

// --- the records' secure sessions ------------------------------------------------------------

TlsSession* TlsSessionOf(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  return record != nullptr ? record->tls.get() : nullptr;
}

void AttachTlsSession(SocketHandle socket, std::unique_ptr<TlsSession> session) {
  if (SocketRecord* record = OpenRecord(socket)) record->tls = std::move(session);
}

std::unique_ptr<TlsSession> DetachTlsSession(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  return record != nullptr ? std::move(record->tls) : nullptr;
}

void FailConnection(SocketHandle socket, TlsFailureKind kind, const std::string& reason) {
  SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return;
  record->tlsFailure = reason;
  record->tlsFailureKind = kind;
  record->outputLost = true;  // nothing more goes out in the clear
  Fail(*record, ConnectionFailure::Broken);
}

std::string RecordedTlsFailure(SocketHandle socket) {
  const SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return "";
  if (!record->tlsFailure.empty()) return record->tlsFailure;
  return record->tls ? record->tls->Failure() : "";
}

TlsFailureKind RecordedTlsFailureKind(SocketHandle socket) {
  const SocketRecord* record = OpenRecord(socket);
  if (record == nullptr) return TlsFailureKind::None;
  if (!record->tlsFailure.empty()) return record->tlsFailureKind;
  return record->tls && !record->tls->Failure().empty() ? TlsFailureKind::Session
                                                        : TlsFailureKind::None;
}

// --- network session -------------------------------------------------------------------------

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

}  // namespace telwire
