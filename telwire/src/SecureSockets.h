#pragma once
// The socket table's side of secure connections: each open socket's record may hold a TLS
// session, through which the layer's own calls then go. Not installed.

#include <memory>
#include <string>

#include "TlsSession.h"
#include "telwire/telwire.h"

namespace telwire {

/// The TLS session attached to an open socket, or null.
TlsSession* TlsSessionOf(SocketHandle socket);
/// Attaches a session to an open socket's record; it goes with the socket's close.
void AttachTlsSession(SocketHandle socket, std::unique_ptr<TlsSession> session);
/// Takes the session off an open socket's record (to carry another one inside it).
std::unique_ptr<TlsSession> DetachTlsSession(SocketHandle socket);
/// Marks an open socket's connection failed for good: its send and recv fail from now on, so
/// nothing more crosses it in the clear.
void FailConnection(SocketHandle socket, TlsFailureKind kind, const std::string& reason);
/// The reason recorded by FailConnection, or the attached session's failure; else empty.
std::string RecordedTlsFailure(SocketHandle socket);
/// The kind recorded by FailConnection, Session when the attached session failed; else None.
TlsFailureKind RecordedTlsFailureKind(SocketHandle socket);
/// True when the socket's read-ahead holds bytes received in the clear that nobody has read.
bool HoldsReadAhead(SocketHandle socket);
/// The layer's raw receive and send, for a session's records.
TlsTransport RawTransport();

}  // namespace telwire
