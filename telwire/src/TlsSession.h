#pragma once
// The socket layer's TLS engine (OpenSSL 3): one client session over a connected socket,
// verified against the trust store and the host name. Its raw bytes go through the layer's own
// receive and send, so the layer's seam and time limits apply to them too. Not installed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "telwire/Tls.h"

namespace telwire {

/// How a session moves its raw bytes: the layer's receive and send on the socket (which may
/// give -1 with EAGAIN when they would block), and its wait for the socket's readiness.
struct TlsTransport {
  ssize_t (*receive)(int socket, char* buffer, std::size_t length);
  ssize_t (*send)(int socket, const char* data, std::size_t length);
  /// Waits until the socket is ready for the poll events or the deadline passes; true when ready.
  bool (*wait)(int socket, short events, std::chrono::steady_clock::time_point deadline);
  /// The clock the deadlines are measured on.
  std::chrono::steady_clock::time_point (*now)();
};

/// Initialises OpenSSL once; its own clean-up then runs after the layer's stop at exit.
void InitTlsEngine();

/// A session a later connection may resume: OpenSSL's session, the context (the trust) it was
/// verified under and the host it was verified for. Defined with the engine.
struct TlsTicket;

class TlsSession {
 public:
  using Clock = std::chrono::steady_clock;

  /// Runs the client handshake on the socket, to be over by the deadline: the chain verified
  /// against the system store (OpenSSL's default paths, read once and shared) and the options'
  /// CA file, the host checked against the certificate's alternative names and sent as SNI,
  /// TLS 1.2 and security level 2 at least. With resume, its session is offered for resumption
  /// and its trust and host are used. The session, or null with failure saying why and kind
  /// what failed; null at once for an empty host, which nothing could be checked against.
  static std::unique_ptr<TlsSession> Connect(int socket, const std::string& host,
                                             const TlsOptions& options,
                                             const TlsTransport& transport,
                                             const TlsSession* resume, Clock::time_point deadline,
                                             std::string& failure, TlsFailureKind& kind,
                                             const TlsTicket* ticket = nullptr);
  /// Connect for a session carried inside another: its records cross the carrier's session
  /// (a tunnel through a TLS proxy) rather than the socket, which only tells when to wait. The
  /// new session owns the carrier from then on, and closes it after itself.
  static std::unique_ptr<TlsSession> ConnectWithin(
      std::unique_ptr<TlsSession> carrier, int socket, const std::string& host,
      const TlsOptions& options, const TlsTransport& transport, Clock::time_point deadline,
      std::string& failure, TlsFailureKind& kind, const TlsTicket* ticket = nullptr);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  /// Decrypted bytes: their number, 0 after the peer's close_notify, -1 on a failure (a cut
  /// without close_notify included; Failure() says which), or -1 with errno EAGAIN when the
  /// socket would block (WantsWrite() then tells which readiness to wait for).
  int Read(char* buffer, int length);
  /// Encrypts and sends bytes, a record at a time: their number, -1 on a failure, or -1 with
  /// errno EAGAIN as Read (the retry then passes the same bytes). With more, the caller has
  /// more bytes of the same line to come: they are held (and counted as sent) until a write
  /// without more, or until they fill a record.
  int Write(const char* data, int length, bool more = false);
  /// After an EAGAIN: true when the session waits for room to send rather than for data.
  bool WantsWrite() const { return wantsWrite_; }
  /// Decrypted or raw bytes held by the session that a read would take without the socket.
  bool HoldsUnread() const;
  /// Decrypted bytes readable now, without waiting (0 for none yet); -1 once the stream ended,
  /// by close_notify or a failure.
  int ReadyNow();
  /// Sends close_notify once, unless the session failed (then nothing more is sent).
  void Close();

  /// True once the peer's close_notify has arrived (and nothing failed before it).
  bool ClosedByPeer() const { return ended_ && failure_.empty(); }
  /// Why the session failed; empty while it has not.
  const std::string& Failure() const { return failure_; }
  /// True when the handshake resumed the offered session.
  bool Resumed() const;
  /// The session as a later connection to the same host may resume it, with the context it
  /// was verified under; null when OpenSSL holds none that can be resumed.
  std::shared_ptr<const TlsTicket> Ticket() const;
  /// The protocol version, the certificate's subject and issuer and the verification's result,
  /// in one line, for the trace.
  std::string Description() const;

  /// The OpenSSL objects of the session (defined with them).
  struct Engine;

 private:
  explicit TlsSession(std::unique_ptr<Engine> engine);
  // The handshake of Connect and ConnectWithin, the records through the carrier when not null.
  static std::unique_ptr<TlsSession> Handshake(TlsSession* carrier, int socket,
                                               const std::string& host, const TlsOptions& options,
                                               const TlsTransport& transport,
                                               const TlsSession* resume, Clock::time_point deadline,
                                               std::string& failure, TlsFailureKind& kind,
                                               const TlsTicket* ticket);
  // Maps an OpenSSL result of a read or write to the layer's: n, 0 (close_notify) or -1.
  int Outcome(int result);
  // Sends the held bytes; false when they could not all go (a failure, or EAGAIN).
  bool SendHeld();
  // Adds bytes to the held ones without leaving a copy of them behind.
  void Hold(const char* data, std::size_t length);
  // Wipes the bytes (they may hold a password) and empties the text.
  static void Forget(std::string& bytes);

  // Declared first, so that it goes after the engine whose records it carries.
  std::unique_ptr<TlsSession> carrier_;
  std::unique_ptr<Engine> engine_;
  std::string failure_;
  bool ended_ = false;
  bool endUnreported_ = false;  // the end or failure met after bytes that Read returned
  bool wantsWrite_ = false;
  std::string held_;  // bytes written with more, not yet in a record
  std::size_t heldSent_ = 0;
};

}  // namespace telwire
