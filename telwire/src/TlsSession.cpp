#include "TlsSession.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ClientIdentity.h"

namespace telwire {
namespace {

// The largest record of TLS (RFC 8446 5.1): held bytes go out in records of this size.
constexpr std::size_t kRecordSize = 16 * 1024;
// What OpenSSL reads ahead from the socket at most: four such records and their framing.
constexpr std::size_t kReadAheadSize = 4 * (kRecordSize + 512);

// A connection's context: the OpenSSL settings, the shared system store in it, and the store
// of the caller's own CA file beside it. A resumed session (an FTPS data connection) shares
// its control connection's.
//
// With a CA file (and no client certificate, whose chain OpenSSL may complete from the store)
// the system store is read only when the file's certificates anchor nothing: reading it costs
// more than a small download, and a chain the file anchors needs nothing from it. Until then
// the context's own store is empty.
struct TrustContext {
  SSL_CTX* context = nullptr;
  X509_STORE* callerStore = nullptr;  // the caller's CA file alone; null for none
  bool systemDeferred = false;
  std::string systemPaths;  // what the system store's variables said when a deferred one was
  ~TrustContext() {
    SSL_CTX_free(context);
    X509_STORE_free(callerStore);
    X509_STORE_free(deferredSystem_);
  }
  // The deferred system store, read now if it was not yet (null if it cannot be made).
  X509_STORE* DeferredSystem();
  // The system store this context's trust rests on: null while a deferred one is unread.
  X509_STORE* SystemInUse();

 private:
  std::mutex mutex_;
  X509_STORE* deferredSystem_ = nullptr;  // a reference of its own, once read
};

using Context = std::shared_ptr<TrustContext>;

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

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// What SSL_CERT_FILE and SSL_CERT_DIR say now, which name the system store.
std::string SystemPaths() {
  return EnvironmentValue(X509_get_default_cert_file_env()) + '\n' +
         EnvironmentValue(X509_get_default_cert_dir_env());
}

// The system's trust store (OpenSSL's default paths). Reading it costs tens of milliseconds
// (the whole bundle is parsed), so it is read once and shared by every connection's context,
// each holding a reference; it is read again only when SSL_CERT_FILE or SSL_CERT_DIR no longer
// say what they said when it was read. Connections that hold the older store keep it.
class SystemTrust {
 public:
  // A reference of the caller's own to the store for the present paths, or null.
  X509_STORE* Store() {
    const std::string file = EnvironmentValue(X509_get_default_cert_file_env());
    const std::string directory = EnvironmentValue(X509_get_default_cert_dir_env());
    std::lock_guard lock(mutex_);
    if (store_ == nullptr || file != file_ || directory != directory_) {
      X509_STORE* fresh = X509_STORE_new();
      if (fresh == nullptr) return nullptr;
      X509_STORE_set_default_paths(fresh);
      ERR_clear_error();  // a missing default file or directory is no failure
      Release();
      store_ = fresh;
      file_ = file;
      directory_ = directory;
    }
    X509_STORE_up_ref(store_);
    return store_;
  }
  // Drops the shared reference; OpenSSL's clean-up at exit calls it.
  void Release() {
    X509_STORE_free(store_);
    store_ = nullptr;
  }

 private:
  std::mutex mutex_;
  X509_STORE* store_ = nullptr;
  std::string file_, directory_;
};

SystemTrust& TheSystemTrust() {
  static SystemTrust* trust = [] {
    auto* made = new SystemTrust;
    OPENSSL_atexit([] {
      TheSystemTrust().Release();
      delete &TheSystemTrust();
    });
    return made;
  }();
  return *trust;
}

X509_STORE* TrustContext::DeferredSystem() {
  std::lock_guard lock(mutex_);
  if (deferredSystem_ == nullptr) deferredSystem_ = TheSystemTrust().Store();
  return deferredSystem_;
}

X509_STORE* TrustContext::SystemInUse() {
  if (!systemDeferred) return SSL_CTX_get_cert_store(context);
  std::lock_guard lock(mutex_);
  return deferredSystem_;
}

// Errors of a chain that found no trust anchor in the store it was verified against.
bool LacksAnchor(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED: return true;
    default: return false;
  }
}

// Copies the outcome of the verification made in own to chain, the one OpenSSL reads.
void TakeResult(X509_STORE_CTX* chain, X509_STORE_CTX* own, int verified) {
  X509_STORE_CTX_set_error(chain, X509_STORE_CTX_get_error(own));
  X509_STORE_CTX_set_error_depth(chain, X509_STORE_CTX_get_error_depth(own));
  X509_STORE_CTX_set_current_cert(chain, X509_STORE_CTX_get_current_cert(own));
  if (verified == 1) X509_STORE_CTX_set0_verified_chain(chain, X509_STORE_CTX_get1_chain(own));
}

// Verifies the server's chain against the store chain was set up with, where only a
// self-signed root is an anchor; when that finds no anchor, against the caller's CA file,
// where any certificate of the file is one, as it is for curl's --cacert (OpenSSL's partial
// chains). The first store's certificates may then still link the chain to the file's, but
// never end it: an intermediate that only the system store holds anchors nothing. Every other
// check (names, dates, purpose, security level) is the same in both, and the second's result
// is the one reported.
int VerifyInStoreOrFile(X509_STORE_CTX* chain, X509_STORE* callerStore) {
  if (X509_verify_cert(chain) > 0) return 1;
  if (callerStore == nullptr || !LacksAnchor(X509_STORE_CTX_get_error(chain))) return 0;
  STACK_OF(X509)* links = X509_STORE_get1_all_certs(X509_STORE_CTX_get0_store(chain));
  X509_STORE_CTX* own = links != nullptr ? X509_STORE_CTX_new() : nullptr;
  int verified = 0;
  if (own != nullptr &&
      X509_add_certs(links, X509_STORE_CTX_get0_untrusted(chain), X509_ADD_FLAG_UP_REF) == 1 &&
      X509_STORE_CTX_init(own, callerStore, X509_STORE_CTX_get0_cert(chain), links) == 1) {
    X509_STORE_CTX_set_default(own, "ssl_server");
    X509_VERIFY_PARAM* checks = X509_STORE_CTX_get0_param(own);
    X509_VERIFY_PARAM_set1(checks, X509_STORE_CTX_get0_param(chain));
    X509_VERIFY_PARAM_set_flags(checks, X509_V_FLAG_PARTIAL_CHAIN);
    verified = X509_verify_cert(own) > 0 ? 1 : 0;
    TakeResult(chain, own, verified);
  }
  X509_STORE_CTX_free(own);
  sk_X509_pop_free(links, X509_free);
  return verified;
}

// The same verification of chain against the system store, read now.
int VerifyInSystemOrFile(X509_STORE_CTX* chain, TrustContext& trust) {
  X509_STORE* system = trust.DeferredSystem();
  X509_STORE_CTX* own = system != nullptr ? X509_STORE_CTX_new() : nullptr;
  int verified = 0;
  if (own != nullptr && X509_STORE_CTX_init(own, system, X509_STORE_CTX_get0_cert(chain),
                                            X509_STORE_CTX_get0_untrusted(chain)) == 1) {
    X509_STORE_CTX_set_default(own, "ssl_server");
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(own), X509_STORE_CTX_get0_param(chain));
    verified = VerifyInStoreOrFile(own, trust.callerStore);
    TakeResult(chain, own, verified);
  }
  X509_STORE_CTX_free(own);
  return verified;
}

// In place of OpenSSL's own call. A deferred system store is read only when the caller's file
// alone does not verify the chain; then the whole verification is made again with it, so that
// what is trusted, and every failure's reason, are as with the store read from the start.
int VerifyChain(X509_STORE_CTX* chain, void* argument) {
  auto& trust = *static_cast<TrustContext*>(argument);
  if (VerifyInStoreOrFile(chain, trust.callerStore) == 1) return 1;
  if (!trust.systemDeferred) return 0;
  return VerifyInSystemOrFile(chain, trust);
}

// The lowest OpenSSL security level a connection runs at: 112-bit security, so no RSA key
// under 2048 bits and no SHA-1 signature, whatever the system's configuration says.
constexpr int kSecurityLevel = 2;

// Reads the caller's CA file into the store: why it cannot serve (unreadable, or no
// certificate in it, which would trust nothing and fail only once connected), else empty.
std::string LoadCaFile(X509_STORE* store, const std::string& path) {
  if (store == nullptr || X509_STORE_load_file(store, path.c_str()) != 1)
    return "The CA file " + path + " could not be read: " + LastErrorReason();
  STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(store);
  const int count = certificates != nullptr ? sk_X509_num(certificates) : 0;
  sk_X509_pop_free(certificates, X509_free);
  if (count == 0) return "The CA file " + path + " holds no certificate";
  return "";
}

// A context for one connection: the shared system store, the caller's CA file read now.
Context MakeContext(const TlsOptions& options, std::string& failure, TlsFailureKind& kind) {
  auto trust = std::make_shared<TrustContext>();
  trust->context = SSL_CTX_new(TLS_client_method());
  trust->systemDeferred = !options.caFile.empty() && options.certFile.empty();
  if (trust->systemDeferred) trust->systemPaths = SystemPaths();
  X509_STORE* system =
      trust->context == nullptr || trust->systemDeferred ? nullptr : TheSystemTrust().Store();
  if (trust->context == nullptr || (system == nullptr && !trust->systemDeferred)) {
    failure = "TLS could not be set up: " + LastErrorReason();
    kind = TlsFailureKind::Handshake;
    return nullptr;
  }
  if (system != nullptr) SSL_CTX_set_cert_store(trust->context, system);  // takes the reference
  if (!options.caFile.empty()) {
    trust->callerStore = X509_STORE_new();
    failure = LoadCaFile(trust->callerStore, options.caFile);
    // Without the trust asked for, no certificate could be checked.
    kind = TlsFailureKind::Certificate;
    if (!failure.empty()) return nullptr;
  }
  failure = LoadClientIdentity(trust->context, options);
  if (!failure.empty()) return nullptr;
  SSL_CTX_set_min_proto_version(trust->context, TLS1_2_VERSION);
  SSL_CTX_set_security_level(trust->context,
                             std::max(kSecurityLevel, SSL_CTX_get_security_level(trust->context)));
  SSL_CTX_set_verify(trust->context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(trust->context, VerifyChain, trust.get());
  // The text channel takes 128 bytes at a time: reading whole records ahead saves calls. Room
  // for several records lets one receive of the socket bring a download's next few.
  SSL_CTX_set_read_ahead(trust->context, 1);
  SSL_CTX_set_default_read_buffer_len(trust->context, kReadAheadSize);
  // A write that would block is retried with the bytes it has not yet reported sent.
  SSL_CTX_set_mode(trust->context,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return trust;
}

// A fully qualified name's trailing dot ("localhost.") names the same host: the certificate's
// names and SNI carry none (RFC 6066 3). A dot alone, or two, stay, and match nothing.
std::string WithoutTrailingDot(const std::string& name) {
  const std::size_t n = name.size();
  if (n < 2 || name[n - 1] != '.' || name[n - 2] == '.') return name;
  return name.substr(0, n - 1);
}

// Sets the name or address the certificate must carry, and SNI for a name; false when OpenSSL
// cannot take it.
bool ExpectName(SSL* ssl, const std::string& host) {
  const std::string name = WithoutTrailingDot(host);
  if (name.find('\0') != std::string::npos) return false;  // it would be checked cut short
  X509_VERIFY_PARAM* checks = SSL_get0_param(ssl);
  // RFC 9525 6.3: only the subject alternative names count, never the subject's
  // common name; RFC 6066 3: SNI carries host names only, never an address literal.
  if (IsAddressLiteral(name)) return X509_VERIFY_PARAM_set1_ip_asc(checks, name.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(
      checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return X509_VERIFY_PARAM_set1_host(checks, name.data(), name.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

}  // namespace

// The OpenSSL objects of one session, and what its socket calls need to know.
struct TlsSession::Engine {
  Context context;
  SSL* ssl = nullptr;
  int socket = -1;
  std::string host;
  std::string caFile;    // the options' CA file the context trusts
  std::string identity;  // the client identity and pins (IdentityKey)
  std::string pins;      // the server keys pinned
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
  // The session whose records carry this one's (a tunnel through a TLS proxy), or null.
  TlsSession* carrier = nullptr;

  ~Engine() { SSL_free(ssl); }
};

struct TlsTicket {
  Context context;
  SSL_SESSION* session = nullptr;
  std::string host;
  std::string caFile;
  std::string identity;
  TlsTicket() = default;
  TlsTicket(const TlsTicket&) = delete;
  TlsTicket& operator=(const TlsTicket&) = delete;
  ~TlsTicket() { SSL_SESSION_free(session); }
};

namespace {

// Whether the ticket may be offered to a connection to host with options: the same host and
// CA file, and the system trust its context holds still the one connections start with.
bool TicketFits(const TlsTicket& ticket, const std::string& host, const TlsOptions& options) {
  if (ticket.host != host || ticket.caFile != options.caFile ||
      ticket.identity != IdentityKey(options))
    return false;
  X509_STORE* held = ticket.context->SystemInUse();
  // Unread, the system store is the one the variables named then: the same while they do.
  if (held == nullptr && ticket.context->systemDeferred)
    return ticket.context->systemPaths == SystemPaths();
  X509_STORE* system = TheSystemTrust().Store();
  const bool same = system != nullptr && system == held;
  X509_STORE_free(system);
  return same;
}

TlsSession::Engine* EngineOf(BIO* bio) {
  return static_cast<TlsSession::Engine*>(BIO_get_data(bio));
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits for the raw bytes: a carrier may hold some already, which the socket does not show.
bool WaitRaw(const TlsSession::Engine& engine, short events, TlsSession::Clock::time_point until) {
  if ((events & POLLIN) != 0 && engine.carrier != nullptr && engine.carrier->HoldsUnread())
    return true;
  return engine.transport.wait(engine.socket, events, until);
}

int ReadRaw(BIO* bio, char* buffer, int length) {
  TlsSession::Engine& engine = *EngineOf(bio);
  BIO_clear_retry_flags(bio);
  // A probe takes only what is there; a handshake waits within its own deadline, so that a
  // server sending nothing cannot hold it for longer.
  if (engine.noWait && !WaitRaw(engine, POLLIN, engine.transport.now())) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (engine.handshaking && !WaitRaw(engine, POLLIN, engine.deadline)) {
    engine.timedOut = true;
    return -1;
  }
  // The carrier's reads take what the socket holds without waiting, as the raw receive does.
  const ssize_t n =
      engine.carrier != nullptr
          ? engine.carrier->Read(buffer, length)
          : engine.transport.receive(engine.socket, buffer, static_cast<std::size_t>(length));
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
  const ssize_t n =
      engine.carrier != nullptr
          ? engine.carrier->Write(data, length)
          : engine.transport.send(engine.socket, data, static_cast<std::size_t>(length));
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

// Why a handshake failed, in one line, and what failed: the certificate when its verification
// gave an error, else the handshake itself.
std::string HandshakeFailure(const TlsSession::Engine& engine, TlsFailureKind& kind) {
  if (engine.timedOut) {
    ERR_clear_error();
    kind = TlsFailureKind::TimedOut;
    return "The TLS handshake timed out";
  }
  const long verified = SSL_get_verify_result(engine.ssl);
  if (verified != X509_V_OK) {
    ERR_clear_error();
    kind = TlsFailureKind::Certificate;
    return "The server's certificate was refused: " +
           std::string(X509_verify_cert_error_string(verified));
  }
  kind = TlsFailureKind::Handshake;
  const std::string reason = LastErrorReason();
  if (reason.empty()) return "The TLS handshake failed: the connection ended";
  return "The TLS handshake failed: " + reason;
}

}  // namespace

void InitTlsEngine() { OPENSSL_init_ssl(0, nullptr); }

std::string CaFileFailure(const std::string& path) {
  X509_STORE* store = X509_STORE_new();
  std::string failure = LoadCaFile(store, path);
  X509_STORE_free(store);
  ERR_clear_error();
  return failure;
}

TlsSession::TlsSession(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

TlsSession::~TlsSession() { Forget(held_); }

std::unique_ptr<TlsSession> TlsSession::ConnectWithin(
    std::unique_ptr<TlsSession> carrier, int socket, const std::string& host,
    const TlsOptions& options, const TlsTransport& transport, Clock::time_point deadline,
    std::string& failure, TlsFailureKind& kind, const TlsTicket* ticket) {
  auto session = Handshake(carrier.get(), socket, host, options, transport, nullptr, deadline,
                           failure, kind, ticket);
  if (session) session->carrier_ = std::move(carrier);
  return session;
}

std::unique_ptr<TlsSession> TlsSession::Connect(int socket, const std::string& host,
                                                const TlsOptions& options,
                                                const TlsTransport& transport,
                                                const TlsSession* resume,
                                                Clock::time_point deadline, std::string& failure,
                                                TlsFailureKind& kind, const TlsTicket* ticket) {
  return Handshake(nullptr, socket, host, options, transport, resume, deadline, failure, kind,
                   ticket);
}

std::unique_ptr<TlsSession> TlsSession::Handshake(
    TlsSession* carrier, int socket, const std::string& host, const TlsOptions& options,
    const TlsTransport& transport, const TlsSession* resume, Clock::time_point deadline,
    std::string& failure, TlsFailureKind& kind, const TlsTicket* ticket) {
  auto engine = std::make_unique<Engine>();
  engine->socket = socket;
  engine->transport = transport;
  engine->carrier = carrier;
  engine->host = resume ? resume->engine_->host : host;
  engine->caFile = resume ? resume->engine_->caFile : options.caFile;
  engine->identity = resume ? resume->engine_->identity : IdentityKey(options);
  engine->pins = resume ? resume->engine_->pins : options.pinnedKeys;
  if (ticket != nullptr && (resume != nullptr || !TicketFits(*ticket, host, options)))
    ticket = nullptr;
  // Without a name or address there is nothing to check the certificate against, and OpenSSL
  // would check nothing: any trusted certificate would pass.
  if (engine->host.empty()) {
    failure = "No host name to verify the server's certificate against";
    kind = TlsFailureKind::Certificate;
    return nullptr;
  }
  engine->context = resume   ? resume->engine_->context
                    : ticket ? ticket->context
                             : MakeContext(options, failure, kind);
  if (!engine->context) return nullptr;
  kind = TlsFailureKind::Handshake;
  engine->ssl = SSL_new(engine->context->context);
  BIO* bio = engine->ssl ? BIO_new(LayerMethod()) : nullptr;
  if (bio == nullptr) {
    failure = "TLS could not be set up: " + LastErrorReason();
    return nullptr;
  }
  BIO_set_data(bio, engine.get());
  SSL_set_bio(engine->ssl, bio, bio);
  if (!ExpectName(engine->ssl, engine->host)) {
    failure = "TLS could not be set up for the host name: " + LastErrorReason();
    return nullptr;
  }
  if (resume != nullptr) {
    SSL_SESSION* offered = SSL_get1_session(resume->engine_->ssl);
    if (offered != nullptr) SSL_set_session(engine->ssl, offered);
    SSL_SESSION_free(offered);
  } else if (ticket != nullptr) {
    SSL_set_session(engine->ssl, ticket->session);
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
      if (WaitRaw(*engine, reading ? POLLIN : POLLOUT, deadline)) continue;
      engine->timedOut = true;
    }
    failure = HandshakeFailure(*engine, kind);
    return nullptr;
  }
  // A server key other than those pinned is a refused certificate, as a chain that does not
  // verify is.
  if (failure = PinnedKeyFailure(engine->ssl, engine->pins); !failure.empty()) {
    kind = TlsFailureKind::Certificate;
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
  if (ended_) {
    endUnreported_ = false;
    return failure_.empty() ? 0 : -1;
  }
  if (length <= 0) return 0;
  // Bytes already decrypted are taken without a failure to tell apart: no queue to clear.
  if (SSL_pending(engine_->ssl) == 0) ERR_clear_error();
  int taken = Outcome(SSL_read(engine_->ssl, buffer, length));
  // One SSL_read gives one record (16 KiB at most): the records already read ahead are taken
  // too, so that a large receive gets what one in the clear would. It stops at the first that
  // would wait; an end or a failure after the bytes taken is what the next call reports.
  while (taken > 0 && taken < length && SSL_has_pending(engine_->ssl) == 1) {
    const int more = Outcome(SSL_read(engine_->ssl, buffer + taken, length - taken));
    if (more <= 0) {
      endUnreported_ = ended_;  // still to be read, as the record that ended it was
      break;
    }
    taken += more;
  }
  return taken;
}

void TlsSession::Forget(std::string& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

void TlsSession::Hold(const char* data, std::size_t length) {
  // The held bytes may be a password's line: a string that grows would leave its old copy
  // behind in freed memory, so a larger one is made by hand and the old one wiped.
  if (held_.size() + length > held_.capacity()) {
    std::string larger;
    larger.reserve(
        std::max(held_.size() + length, kRecordSize + 2 * SocketTextStream::kBufferSize));
    larger = held_;
    Forget(held_);
    held_.swap(larger);
  }
  held_.append(data, length);
}

bool TlsSession::SendHeld() {
  while (heldSent_ < held_.size()) {
    ERR_clear_error();
    const int n = Outcome(SSL_write(engine_->ssl, held_.data() + heldSent_,
                                    static_cast<int>(held_.size() - heldSent_)));
    if (n <= 0) return false;
    heldSent_ += static_cast<std::size_t>(n);
  }
  Forget(held_);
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
    Hold(data, static_cast<std::size_t>(length));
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

bool TlsSession::HoldsUnread() const {
  if (endUnreported_) return true;
  return !ended_ && (SSL_has_pending(engine_->ssl) == 1 || (carrier_ && carrier_->HoldsUnread()));
}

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
  // The carried session's close_notify first, then the carrier's own.
  if (carrier_) carrier_->Close();
}

bool TlsSession::Resumed() const { return SSL_session_reused(engine_->ssl) == 1; }

std::shared_ptr<const TlsTicket> TlsSession::Ticket() const {
  if (!failure_.empty()) return nullptr;
  SSL_SESSION* session = SSL_get1_session(engine_->ssl);
  if (session == nullptr || SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  auto ticket = std::make_shared<TlsTicket>();
  ticket->context = engine_->context;
  ticket->session = session;
  ticket->host = engine_->host;
  ticket->caFile = engine_->caFile;
  ticket->identity = engine_->identity;
  return ticket;
}

namespace {

// A certificate name in the form of RFC 4514 ("CN=localhost,O=Telwire lab").
std::string NameText(const X509_NAME* name) {
  BIO* text = BIO_new(BIO_s_mem());
  if (text == nullptr) return "";
  X509_NAME_print_ex(text, name, 0, XN_FLAG_RFC2253);
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(text, &bytes);
  std::string result(bytes, static_cast<std::size_t>(std::max(length, 0L)));
  BIO_free(text);
  return result;
}

}  // namespace

std::string TlsSession::Description() const {
  std::string text = SSL_get_version(engine_->ssl);
  if (X509* certificate = SSL_get1_peer_certificate(engine_->ssl)) {
    text += ", the certificate of " + NameText(X509_get_subject_name(certificate)) + " issued by " +
            NameText(X509_get_issuer_name(certificate));
    X509_free(certificate);
  }
  // The handshake ends only with a verified chain and host name: anything else failed it.
  text += SSL_get_verify_result(engine_->ssl) == X509_V_OK
              ? ": verified, the chain against the trust store and the name against the "
                "certificate (RFC 9525 6.3)"
              : ": not verified";
  if (Resumed()) text += "; the session was resumed";
  return text;
}

}  // namespace telwire
