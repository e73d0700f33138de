#include "telwire/Tls.h"

#include <chrono>

#include "SecureSockets.h"
#include "SocketLayer.h"
#include "telwire/Trace.h"

namespace telwire {
namespace {

bool Handshake(SocketHandle socket, const std::string& host, const TlsOptions& options,
               const TlsSession* resume, const TlsTicket* ticket = nullptr) {
  // One session per connection; one that failed stays failed.
  if (TlsSessionOf(socket) != nullptr || !RecordedTlsFailure(socket).empty()) return false;
  // Held for the handshake: a close from another thread cannot hand the number on meanwhile.
  const RecordInUse use(socket);
  if (PeerFamily(socket) == AddressFamily::None) {
    FailConnection(socket, TlsFailureKind::Handshake, "TLS needs a connected socket");
    return false;
  }
  // Bytes received ahead in the clear came before the handshake, as those a channel buffers.
  if (HoldsReadAhead(socket)) {
    Trace(TraceKind::TlsHandshake, socket, "The server sent data before the TLS handshake");
    FailConnection(socket, TlsFailureKind::Handshake,
                   "The server sent data before the TLS handshake");
    return false;
  }
  const TlsTransport transport = RawTransport();
  const auto deadline = transport.now() + SocketTimeLimits().wait;
  std::string failure;
  TlsFailureKind kind = TlsFailureKind::Handshake;
  auto session = TlsSession::Connect(socket, host, options, transport, resume, deadline, failure,
                                     kind, ticket);
  if (!session) {
    Trace(TraceKind::TlsHandshake, socket, failure);
    FailConnection(socket, kind, failure);
    return false;
  }
  if (TraceOn()) Trace(TraceKind::TlsHandshake, socket, session->Description());
  AttachTlsSession(socket, std::move(session));
  return true;
}

}  // namespace

bool StartTls(SocketHandle socket, const std::string& host, const TlsOptions& options) {
  return Handshake(socket, host, options, nullptr);
}

bool StartTls(SocketHandle socket, const std::string& host, const TlsOptions& options,
              const TlsResumption& resumption) {
  return Handshake(socket, host, options, nullptr, resumption.ticket_.get());
}

void TlsResumption::Keep(SocketHandle socket) {
  const TlsSession* session = IsSecure(socket) ? TlsSessionOf(socket) : nullptr;
  if (session == nullptr) return;
  if (std::shared_ptr<const TlsTicket> ticket = session->Ticket()) ticket_ = std::move(ticket);
}

bool TlsResumed(SocketHandle socket) {
  const TlsSession* session = IsSecure(socket) ? TlsSessionOf(socket) : nullptr;
  return session != nullptr && session->Resumed();
}

bool StartTlsWithin(SocketHandle socket, const std::string& host, const TlsOptions& options,
                    const TlsResumption& resumption) {
  if (!IsSecure(socket)) {
    FailConnection(socket, TlsFailureKind::Handshake, "No TLS session to carry the tunnel's");
    return false;
  }
  const RecordInUse use(socket);
  const TlsTransport transport = RawTransport();
  const auto deadline = transport.now() + SocketTimeLimits().wait;
  std::string failure;
  TlsFailureKind kind = TlsFailureKind::Handshake;
  auto session =
      TlsSession::ConnectWithin(DetachTlsSession(socket), socket, host, options, transport,
                                deadline, failure, kind, resumption.ticket_.get());
  if (!session) {
    // The proxy's session went with the failed one: nothing more crosses the socket.
    Trace(TraceKind::TlsHandshake, socket, failure);
    FailConnection(socket, kind, failure);
    return false;
  }
  if (TraceOn()) Trace(TraceKind::TlsHandshake, socket, session->Description());
  AttachTlsSession(socket, std::move(session));
  return true;
}

bool StartTlsOnChannel(SocketTextStream& input, const std::string& host,
                       const TlsOptions& options) {
  // RFC 3207 4.2 and RFC 2595 4: what the server sent before the handshake is not protected,
  // yet once buffered it would be read as if it were (CVE-2011-0411).
  // Only the end mark the stream stores itself, when the input ended, is no byte of the peer's.
  if (input.mode == StreamMode::Input && input.position < input.end && !input.markStored) {
    Trace(TraceKind::TlsHandshake, input.handle, "The server sent data before the TLS handshake");
    FailConnection(input.handle, TlsFailureKind::Handshake,
                   "The server sent data before the TLS handshake");
    return false;
  }
  return Handshake(input.handle, host, options, nullptr);
}

bool StartTlsResuming(SocketHandle socket, SocketHandle sessionOf) {
  const TlsSession* resume = IsSecure(sessionOf) ? TlsSessionOf(sessionOf) : nullptr;
  if (resume == nullptr) {
    FailConnection(socket, TlsFailureKind::Handshake, "No TLS session to resume");
    return false;
  }
  return Handshake(socket, "", TlsOptions{}, resume);
}

bool IsSecure(SocketHandle socket) {
  const TlsSession* session = TlsSessionOf(socket);
  return session != nullptr && session->Failure().empty();
}

bool TlsClosedCleanly(SocketHandle socket) {
  const TlsSession* session = TlsSessionOf(socket);
  return session != nullptr && session->ClosedByPeer();
}

std::string TlsFailure(SocketHandle socket) { return RecordedTlsFailure(socket); }

TlsFailureKind HowTlsFailed(SocketHandle socket) { return RecordedTlsFailureKind(socket); }

}  // namespace telwire
