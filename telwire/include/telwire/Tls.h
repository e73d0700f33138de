#pragma once
// Secure connections: a TLS session attached to a connected socket of the layer. From then on
// the layer's own send, recv, readiness probes and close go through it, so the text channel
// and everything built on it work unchanged. Verification is always on: the certificate chain
// against the system trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// apply; read once for the process and shared, and read again when either names something
// else: they are looked at as each connection starts, so change them only while no secure
// connect is under way) and the caller's CA file; the host name or address against the
// certificate's subject alternative names alone, never its subject's common name (RFC 9525 6.3),
// the name sent as SNI; TLS 1.2 and OpenSSL security level 2 at least (no RSA key under 2048 bits,
// no SHA-1 signature). A secure connection without a host name or address to check is refused. Over
// TLS, a line longer than the text channel's buffer goes out with its end, in records of up
// to 16 KiB, rather than in a record for every 128 bytes.

#include <memory>
#include <string>

#include "telwire/Export.h"
#include "telwire/SecretString.h"
#include "telwire/telwire.h"

namespace telwire {

/// What a secure connection trusts beyond the default trust store.
struct TELWIRE_API TlsOptions {
  /// A PEM file of CA certificates trusted besides the system store; empty for none. Each
  /// certificate of the file is a trust anchor, even one that is not self-signed (an
  /// intermediate CA), as curl's --cacert; the system store's anchors stay its roots alone.
  std::string caFile;
  /// A PEM file of the client's certificate (any intermediates after it), shown to a server
  /// that asks for one (mutual TLS, RFC 8446 4.4.2); empty for none.
  std::string certFile = {};
  /// The PEM file of its private key; empty when certFile holds it too.
  std::string keyFile = {};
  /// The pass phrase of an encrypted key; read while the connection is set up, wiped when it
  /// goes.
  SecretString keyPassword = {};
  /// Public keys the server's certificate must carry, checked besides the chain, never instead:
  /// "sha256//BASE64" entries separated by ";", each the base64 SHA-256 of a key's DER
  /// SubjectPublicKeyInfo (RFC 7469 2.4), as curl's --pinnedpubkey. Empty: none.
  std::string pinnedKeys = {};
};

/// Why the file cannot serve as TlsOptions::caFile: it cannot be read, or holds no PEM certificate
/// (a connect would trust nothing of it and fail only once connected); empty when it can. For a
/// program to check the file before it connects.
TELWIRE_API std::string CaFileFailure(const std::string& path);

/// Starts TLS as a client on a connected socket, the handshake within one wait limit. False
/// when it fails: TlsFailure(socket) says why in one line, and nothing more is sent on the
/// socket (its owner still closes it).
TELWIRE_API bool StartTls(SocketHandle socket, const std::string& host,
                          const TlsOptions& options = {});
/// StartTls in mid-stream on a text channel's connection (STARTTLS, STLS, AUTH TLS), after the
/// server's go-ahead. False, with the connection failed, when the input stream still holds
/// unread bytes: they came before the handshake and would pass as protected.
TELWIRE_API bool StartTlsOnChannel(SocketTextStream& input, const std::string& host,
                                   const TlsOptions& options = {});
/// StartTls on a further connection to the same server (an FTPS data connection), offering
/// the session of another socket for resumption and trusting and checking as it did. False as
/// StartTls, also when that socket has no TLS session.
TELWIRE_API bool StartTlsResuming(SocketHandle socket, SocketHandle sessionOf);
struct TlsTicket;

/// A TLS session kept for later connections to the same server to resume (a TLS 1.3 ticket, a
/// TLS 1.2 session id), saving their full handshakes: it holds the host and the trust it was
/// verified under, and is offered only to a connection to that host with the same options
/// and the same system trust. Copies share what is kept; each copy is for one thread at a
/// time, and a copy may be made under a lock of the caller's and used outside it.
class TELWIRE_API TlsResumption {
 public:
  /// Keeps the socket's TLS session in place of what was kept before; keeps nothing new when
  /// the socket has no secure session that a server could resume. Over TLS 1.3 the server's
  /// tickets come after the handshake: keep it once a response has been read.
  void Keep(SocketHandle socket);
  /// Drops what was kept.
  void Forget() { ticket_.reset(); }
  bool Holds() const { return ticket_ != nullptr; }

 private:
  friend bool StartTls(SocketHandle, const std::string&, const TlsOptions&, const TlsResumption&);
  friend bool StartTlsWithin(SocketHandle, const std::string&, const TlsOptions&,
                             const TlsResumption&);
  std::shared_ptr<const TlsTicket> ticket_;
};

/// StartTls, offering the kept session when it was kept for this host and these options; the
/// server may resume it or make a full handshake, which verifies its certificate as StartTls
/// does. Without a fitting session, StartTls itself.
TELWIRE_API bool StartTls(SocketHandle socket, const std::string& host, const TlsOptions& options,
                          const TlsResumption& resumption);
/// StartTls for a tunnel through a TLS proxy: a second session, with the server at the
/// tunnel's far end, whose records cross the socket's first session (the proxy's) rather than
/// the socket; it is verified for host as StartTls verifies, and the socket's calls go through
/// it from then on. False as StartTls, also when the socket has no secure session to carry it.
TELWIRE_API bool StartTlsWithin(SocketHandle socket, const std::string& host,
                                const TlsOptions& options, const TlsResumption& resumption);
/// True when the socket's TLS handshake resumed an earlier session.
TELWIRE_API bool TlsResumed(SocketHandle socket);
/// True while a TLS session is attached to the socket and has not failed.
TELWIRE_API bool IsSecure(SocketHandle socket);
/// True when the peer ended the socket's TLS session with close_notify (RFC 8446 6.1), so that
/// the data before it came whole; false in the clear, while the session lasts, and after a cut
/// or any other failure.
TELWIRE_API bool TlsClosedCleanly(SocketHandle socket);
/// Why TLS failed on the socket (handshake, verification, a cut without close_notify, a broken
/// record), in one line; empty when nothing failed or no session was ever attached.
TELWIRE_API std::string TlsFailure(SocketHandle socket);

/// What failed in a socket's TLS: a server whose certificate cannot be trusted is told apart
/// from one that TLS could not be agreed with.
enum class TlsFailureKind : std::uint8_t {
  None,         ///< nothing failed, or no session was ever attached
  Certificate,  ///< the certificate was refused (its chain, its names), or could not be checked
                ///< (no host to check it against, a CA file that cannot serve)
  Handshake,    ///< the handshake failed otherwise: no version or cipher in common, an alert,
                ///< no TLS at all, bytes before it, no session to resume
  TimedOut,     ///< the handshake did not end within the wait limit
  Session,      ///< the session failed once established: a cut without close_notify, a broken
                ///< record, a time-out
};
/// What failed in the socket's TLS (TlsFailure says it in words); None for a handle the layer
/// does not know.
TELWIRE_API TlsFailureKind HowTlsFailed(SocketHandle socket);

}  // namespace telwire
