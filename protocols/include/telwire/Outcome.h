#pragma once
// The vocabulary of the library's face for programs: what an operation came to (a kind to
// switch on, a sentence for people, the server's last reply), where a server is (host, port,
// security), and the byte sinks and sources that transfers stream through, never holding a
// whole body in memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "telwire/Export.h"
#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire {

// ---------------------------------------------------------------------------------------------
// Outcomes

/// What an operation came to. Each failure kind is a fact the layers below recorded, never a
/// reading of the server's text.
enum class OutcomeKind : std::uint8_t {
  Ok,                  ///< done, whole
  BadInput,            ///< the caller's URL, address, field or argument cannot be used as given
  HostNotFound,        ///< the name lookup gave no address
  ConnectionRefused,   ///< the server's machine answered that nothing listens on the port
  Unreachable,         ///< no route to the server's network or machine
  ConnectTimedOut,     ///< the connect did not complete within the connect limit
  NoSecureConnection,  ///< the server's certificate was refused (the reason is said), or going
                       ///< on would leave TLS (a redirect to http, credentials in the clear)
  HandshakeFailed,     ///< TLS could not be agreed: no version or cipher in common, no TLS at all
  UpgradeRefused,      ///< the server does not offer, or refuses, STARTTLS, STLS or AUTH TLS
  RefusedByServer,     ///< the server answered with a refusal (its reply and code are kept)
  TimedOut,            ///< nothing arrived within the wait limit
  TooSlow,             ///< fewer bytes than the low-speed limit moved in its time
  BrokeOff,            ///< the connection ended or broke before the transfer was whole
  TooMuch,             ///< the server sent more than a cap allows, or too many redirects
  BadReply,     ///< the server's answer breaks its protocol (an HTTP/0.9 answer, bad framing)
  LocalFile,    ///< a local file, or the caller's sink or source, failed
  BadEncoding,  ///< a body's content coding (gzip, deflate, br, zstd) is broken or cut short
};

/// The kind's name in a few lower-case words ("host not found"), for logs and messages.
TELWIRE_API std::string_view OutcomeKindName(OutcomeKind kind);

/// The result of an operation of the face.
struct TELWIRE_API Outcome {
  OutcomeKind kind = OutcomeKind::Ok;
  /// One sentence for people saying what happened; empty when the kind is Ok.
  std::string message;
  /// The server's last reply (a reply line, or an HTTP status line), where there was one.
  std::string serverReply;
  /// The reply's code (an HTTP status, an SMTP or FTP reply code); 0 when there was none.
  int replyCode = 0;

  bool ok() const { return kind == OutcomeKind::Ok; }
  explicit operator bool() const { return ok(); }
};

/// An outcome of kind Ok, with the server's last reply and its code where there was one.
TELWIRE_API Outcome Succeeded(std::string serverReply = {}, int replyCode = 0);
/// A failure of the kind, saying message.
TELWIRE_API Outcome Failed(OutcomeKind kind, std::string message, std::string serverReply = {},
                           int replyCode = 0);

// ---------------------------------------------------------------------------------------------
// Server addresses

/// How a connection to a server is protected.
enum class Security : std::uint8_t {
  Plain,     ///< in the clear
  Implicit,  ///< TLS from the first byte (HTTPS, SMTPS, FTPS, POP3S)
  Upgrade,   ///< in the clear, then TLS by the protocol's command (STARTTLS, STLS, AUTH TLS)
};

/// The protocols of the face.
enum class Service : std::uint8_t { Http, Smtp, Ftp, Pop3 };

/// The port a service usually listens on with that security: HTTP 80 (443 with TLS), SMTP 25
/// (465 implicit), FTP 21 (990 implicit), POP3 110 (995 implicit); an upgrade uses the plain
/// port.
TELWIRE_API Port UsualPort(Service service, Security security);

/// Where a server is: any host (a name, an IPv4 address, an IPv6 address without brackets),
/// any port, and how the connection is protected.
struct TELWIRE_API ServerAddress {
  std::string host;
  Port port = 0;
  Security security = Security::Plain;
};

/// The address of host for the service with its usual port for that security.
TELWIRE_API ServerAddress UsualAddress(Service service, std::string host,
                                       Security security = Security::Plain);

// ---------------------------------------------------------------------------------------------
// Byte sinks and sources

/// Takes the next piece of a transfer's bytes, exactly as they crossed; gives false to stop the
/// transfer (which then fails as LocalFile).
using ByteSink = std::function<bool(std::string_view bytes)>;
/// Fills the buffer with the next bytes to send: their number (at most capacity), 0 at the end,
/// or -1 when the source failed (the transfer then fails as LocalFile).
using ByteSource = std::function<std::ptrdiff_t(char* buffer, std::size_t capacity)>;

// ---------------------------------------------------------------------------------------------
// Outcomes from the socket layer's records

/// The outcome of a connect to the address that gave no socket: host not found, refused,
/// unreachable or timed out, as the socket layer recorded for this thread's last connect.
TELWIRE_API Outcome ConnectOutcome(const ServerAddress& address);
/// The kind of a connect's failure: HostNotFound, ConnectionRefused, Unreachable,
/// ConnectTimedOut; Ok for None.
TELWIRE_API OutcomeKind KindOfConnectFailure(ConnectFailure failure);
/// The kind of a connection's failure: TimedOut, TooSlow, BrokeOff (Broken); Ok for None.
TELWIRE_API OutcomeKind KindOfConnectionFailure(ConnectionFailure failure);
/// The kind of a TLS failure: NoSecureConnection for the certificate, HandshakeFailed, TimedOut
/// for a handshake that did not end in time, BrokeOff for a session that failed; Ok for None.
TELWIRE_API OutcomeKind KindOfTlsFailure(TlsFailureKind failure);
/// The outcome of a TLS start that failed on the socket: the kind of what failed, as
/// KindOfTlsFailure gives it, and the socket layer's reason (TlsFailure) as its message.
TELWIRE_API Outcome TlsOutcome(SocketHandle socket);
/// The outcome of a connection that ended before an exchange was whole, while doing what (a
/// few words, "reading the body"): timed out, too slow, else broke off (a reset, a cut TLS
/// stream or the peer's close), with TLS's reason when TLS failed. A send that stalled says
/// the server took no data (or too little), a reply whose deadline passed while it came that
/// the server did not finish in time.
TELWIRE_API Outcome EndedOutcome(SocketHandle socket, std::string_view what);

}  // namespace telwire
