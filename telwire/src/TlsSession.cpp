#include "TlsSession.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace telwire {
namespace {

// The largest record of TLS (RFC 8446 5.1): held bytes go out in records of this size.
constexpr std::size_t kRecordSize = 16 * 1024;

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::shared_ptr<SSL_CTX>;

bool IsAddressLiteral(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The reason of the most recent OpenSSL error of this thread, which then clears the queue.
std::string LastErrorReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

// A fresh context per connection: the default paths are read when it is made, so a change
// of SSL_CERT_FILE applies to the next connection.
Context MakeContext(const TlsOptions& options, std::string& failure) {
  Context context(SSL_CTX_new(TLS_client_method()), ContextFree{});
  if (!context) {
    failure = "TLS could not be set up: " + LastErrorReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(context.get());
  ERR_clear_error();  // a missing default file or directory is no failure
  if (!options.caFile.empty() &&
      SSL_CTX_load_verify_locations(context.get(), options.caFile.c_str(), nullptr) != 1) {
    failure = "The CA file " + options.caFile + " could not be read: " + LastErrorReason();
    return nullptr;
  }
  // The text channel takes 128 bytes at a time: reading whole records ahead saves calls.
  SSL_CTX_set_read_ahead(context.get(), 1);
  // A write that would block is retried with the bytes it has not yet reported sent.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

}  // namespace

// The OpenSSL objects of one session, and what its socket calls need to know.
struct TlsSession::Engine {
  Context context;
  SSL* ssl = nullptr;
  int socket = -1;
  std::string host;
  TlsTransport transport{};
  // The handshake has one wait limit in all; reads after it wait as the layer's own do.
  bool handshaking = false;
  Clock::time_point deadline{};
  bool timedOut = false;
  // A probe that must not wait: a read finding nothing on the socket asks to be retried.
  bool noWait = false;
  // The error number of the last raw call that failed, to tell a time-out from a break.
  int rawError = 0;
  // The socket's input ended (a receive gave 0): OpenSSL asks, to tell a cut from a break.
  bool rawEnd = false;

  ~Engine() { SSL_free(ssl); }
};

namespace {

TlsSession::Engine* EngineOf(BIO* bio) {
  return static_cast<TlsSession::Engine*>(BIO_get_data(bio));
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int ReadRaw(BIO* bio, char* buffer, int length) {
  TlsSession::Engine& engine = *EngineOf(bio);
  BIO_clear_retry_flags(bio);
  // A probe takes only what is there; a handshake waits within its own deadline, so that a
  // server sending nothing cannot hold it for longer.
  if (engine.noWait && !engine.transport.wait(engine.socket, POLLIN, engine.transport.now())) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (engine.handshaking && !engine.transport.wait(engine.socket, POLLIN, engine.deadline)) {
    engine.timedOut = true;
    return -1;
  }
  const ssize_t n =
      engine.transport.receive(engine.socket, buffer, static_cast<std::size_t>(length));
  if (n < 0) {
    engine.rawError = errno;
    if (WouldBlock(errno)) BIO_set_retry_read(bio);
  }
  if (n == 0) engine.rawEnd = true;
  return static_cast<int>(n);
}

int WriteRaw(BIO* bio, const char* data, int length) {
  TlsSession::Engine& engine = *EngineOf(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t n = engine.transport.send(engine.socket, data, static_cast<std::size_t>(length));
  if (n < 0) {
    engine.rawError = errno;
    if (WouldBlock(errno)) BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

long ControlRaw(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return EngineOf(bio)->rawEnd ? 1 : 0;
  return 0;
}

int CreateRaw(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO through which a session's records cross the socket: the layer's own calls.
BIO_METHOD* LayerMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "telwire socket");
    BIO_meth_set_read(m, ReadRaw);
    BIO_meth_set_write(m, WriteRaw);
    BIO_meth_set_ctrl(m, ControlRaw);
    BIO_meth_set_create(m, CreateRaw);
    return m;
  }();
  return method;
}

// Why a handshake failed, in one line.
std::string HandshakeFailure(const TlsSession::Engine& engine) {
  if (engine.timedOut) {
    ERR_clear_error();
    return "The TLS handshake timed out";
  }
  const long verified = SSL_get_verify_result(engine.ssl);
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return "The server's certificate was refused: " +
           std::string(X509_verify_cert_error_string(verified));
  }
  const std::string reason = LastErrorReason();
  if (reason.empty()) return "The TLS handshake failed: the connection ended";
  return "The TLS handshake failed: " + reason;
}

}  // namespace

void InitTlsEngine() { OPENSSL_init_ssl(0, nullptr); }

TlsSession::TlsSession(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::Connect(int socket, const std::string& host,
                                                const TlsOptions& options,
                                                const TlsTransport& transport,
                                                const TlsSession* resume,
                                                Clock::time_point deadline, std::string& failure) {
  auto engine = std::make_unique<Engine>();
  engine->socket = socket;
  engine->transport = transport;
  engine->host = resume ? resume->engine_->host : host;
  engine->context = resume ? resume->engine_->context : MakeContext(options, failure);
  if (!engine->context) return nullptr;
  engine->ssl = SSL_new(engine->context.get());
  BIO* bio = engine->ssl ? BIO_new(LayerMethod()) : nullptr;
  if (bio == nullptr) {
    failure = "TLS could not be set up: " + LastErrorReason();
    return nullptr;
  }
  BIO_set_data(bio, engine.get());
  SSL_set_bio(engine->ssl, bio, bio);

  // RFC 6125: the name the caller asked for must be the certificate's; RFC 6066 3: SNI
  // carries host names only, never an address literal.
  const std::string& name = engine->host;
  X509_VERIFY_PARAM* checks = SSL_get0_param(engine->ssl);
  if (IsAddressLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(checks, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(checks, name.c_str(), 0);
    SSL_set_tlsext_host_name(engine->ssl, name.c_str());
  }
  if (resume != nullptr) {
    SSL_SESSION* offered = SSL_get1_session(resume->engine_->ssl);
    if (offered != nullptr) SSL_set_session(engine->ssl, offered);
    SSL_SESSION_free(offered);
  }

  engine->handshaking = true;
  engine->deadline = deadline;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(engine->ssl);
    if (result == 1) break;
    // On a socket that does not wait, the handshake waits here, within the same deadline.
    const int error = SSL_get_error(engine->ssl, result);
    const bool reading = error == SSL_ERROR_WANT_READ;
    if ((reading || error == SSL_ERROR_WANT_WRITE) && !engine->timedOut) {
      if (transport.wait(socket, reading ? POLLIN : POLLOUT, deadline)) continue;
      engine->timedOut = true;
    }
    failure = HandshakeFailure(*engine);
    return nullptr;
  }
  engine->handshaking = false;
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(engine)));
}

int TlsSession::Outcome(int result) {
  if (result > 0) return result;
  const int error = SSL_get_error(engine_->ssl, result);
  if (error == SSL_ERROR_ZERO_RETURN) {
    ended_ = true;
    return 0;
  }
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    wantsWrite_ = error == SSL_ERROR_WANT_WRITE;
    errno = EAGAIN;
    return -1;
  }
  ended_ = true;
  const unsigned long code = ERR_peek_last_error();
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    failure_ = "The TLS connection was cut: it ended without close_notify";
  } else if (error == SSL_ERROR_SYSCALL &&
             (engine_->rawError == EAGAIN || engine_->rawError == EWOULDBLOCK)) {
    ERR_clear_error();
    failure_ = "The TLS connection timed out";
  } else {
    std::string reason = LastErrorReason();
    if (reason.empty() && engine_->rawError != 0) reason = std::strerror(engine_->rawError);
    failure_ = "The TLS connection broke" + (reason.empty() ? "" : ": " + reason);
  }
  errno = ECONNRESET;  // never a stale EAGAIN, which would read as "wait and try again"
  return -1;
}

int TlsSession::Read(char* buffer, int length) {
  if (ended_ && !failure_.empty()) errno = ECONNRESET;
  if (ended_) return failure_.empty() ? 0 : -1;
  if (length <= 0) return 0;
  // Bytes already decrypted are taken without a failure to tell apart: no queue to clear.
  if (SSL_pending(engine_->ssl) == 0) ERR_clear_error();
  return Outcome(SSL_read(engine_->ssl, buffer, length));
}

bool TlsSession::SendHeld() {
  while (heldSent_ < held_.size()) {
    ERR_clear_error();
    const int n = Outcome(SSL_write(engine_->ssl, held_.data() + heldSent_,
                                    static_cast<int>(held_.size() - heldSent_)));
    if (n <= 0) return false;
    heldSent_ += static_cast<std::size_t>(n);
  }
  held_.clear();
  heldSent_ = 0;
  return true;
}

int TlsSession::Write(const char* data, int length, bool more) {
  if (!failure_.empty()) {
    errno = ECONNRESET;
    return -1;
  }
  if (length <= 0) return 0;
  // The text channel sends a long line 128 bytes at a time; a record for each would cost a
  // record's overhead, encryption and a system call per 128 bytes.
  if (more) {
    held_.append(data, static_cast<std::size_t>(length));
    // Held bytes count as sent: a send that would block leaves them for the next write.
    if (held_.size() >= kRecordSize && !SendHeld() && !failure_.empty()) return -1;
    return length;
  }
  // The line's end: what was held goes first; the bytes given are taken only once it went.
  if (!SendHeld()) return -1;
  ERR_clear_error();
  const int n = Outcome(SSL_write(engine_->ssl, data, length));
  return n > 0 ? n : -1;
}

bool TlsSession::HoldsUnread() const { return !ended_ && SSL_has_pending(engine_->ssl) == 1; }

int TlsSession::ReadyNow() {
  if (ended_) return -1;
  if (const int decrypted = SSL_pending(engine_->ssl); decrypted > 0) return decrypted;
  // Processes whatever records the socket holds (a session ticket, data, close_notify).
  char byte;
  engine_->noWait = true;
  ERR_clear_error();
  const int result = SSL_peek(engine_->ssl, &byte, 1);
  engine_->noWait = false;
  if (result > 0) return SSL_pending(engine_->ssl);
  return Outcome(result) < 0 && !ended_ ? 0 : -1;
}

void TlsSession::Close() {
  if (!failure_.empty() || engine_->ssl == nullptr) return;
  if (!SendHeld()) return;
  // RFC 8446 6.1: the closing side sends close_notify; the peer's answer is not awaited.
  ERR_clear_error();
  if (SSL_get_shutdown(engine_->ssl) & SSL_SENT_SHUTDOWN) return;
  SSL_shutdown(engine_->ssl);
  ERR_clear_error();
}

bool TlsSession::Resumed() const { return SSL_session_reused(engine_->ssl) == 1; }

}  // namespace telwire
