// The table of the sockets the layer made, their records, and the service's start and stop.

#include <fcntl.h>

#include <mutex>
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

bool IsOpenSocket(SocketHandle socket) { return OpenRecord(socket) != nullptr; }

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

int closesocket(SocketHandle socket) {
  SocketRecord* record = OpenRecord(socket);
  if (record != nullptr) record->readAhead = ReadAhead{};
  if (record != nullptr && record->tls) {
    if (record->failure == ConnectionFailure::None) record->tls->Close();
    record->tls.reset();
  }
  if (!IsSocketNumber(socket) || !Sockets().Closed(socket)) return -1;
  TraceClosed(socket);
  return Platform().close(socket);
}

ConnectionFailure HowConnectionFailed(SocketHandle socket) {
  const SocketRecord* record = OpenRecord(socket);
  return record != nullptr ? record->failure : ConnectionFailure::None;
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
