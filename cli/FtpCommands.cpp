#include "FtpCommands.h"

#include <telwire/CommandDialogue.h>
#include <telwire/Exception.h>
#include <telwire/FtpSock.h>
#include <telwire/telwire.h>
#include <unistd.h>

#include <memory>

#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"
#include "Password.h"
#include "Progress.h"

namespace telwire::cli {
namespace {

// Blocks of this size cross the data connection: far fewer calls than the window's pieces.
constexpr std::size_t kBlockSize = 1 << 20;
// RFC 1635: an anonymous login gives an address as its password.
constexpr const char* kAnonymousUser = "anonymous";
constexpr const char* kAnonymousPassword = "telwire@localhost";

// The logout runs on every way out, so no session is left open on the server.
class FtpSession {
 public:
  // ftps://: explicit FTPS (RFC 4217), the login and every data connection over TLS.
  FtpSession(const Url& url, const TlsOptions& tls) {
    Login login{kAnonymousUser, kAnonymousPassword};
    if (!url.user.empty()) login = LoginFor(url);
    const SocketHandle socket = url.scheme == "ftps"
                                    ? FtpConnectSecure(url.host, login.user, login.password, tls)
                                    : FtpConnect(url.host, login.user, login.password);
    if (socket == kNoConnection)
      throw Failure(ExitStatus::CannotConnect,
                    "cannot connect to " + Endpoint(url) + " (" + FtpLastReply() + ")");
    if (socket == kGreetingRefused) throw ServerFailure("the greeting", FtpLastReply());
    if (socket == kTlsRefused) throw NoSecureConnection(FtpLastReply());
    if (socket < 0) throw ServerFailure("the login", FtpLastReply());
  }
  ~FtpSession() {
    try {
      FtpQuit();
    } catch (...) {
      // The failure that ended the transfer is the one to report.
    }
  }
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;
};

// The data connection, closed at once when the transfer fails before FtpFinishTransfer.
class DataConnection {
 public:
  DataConnection(SocketHandle (*start)(const std::string&), const std::string& name,
                 const std::string& step) {
    try {
      socket_ = start(name);
    } catch (const EConvertError& error) {
      throw Failure(ExitStatus::Refused, step + ": the passive reply \"" + FtpLastReply() +
                                             "\" is malformed (" + error.Message() + ")");
    }
    if (socket_ < 0) throw ServerFailure(step, FtpLastReply());
  }
  ~DataConnection() {
    if (socket_ > 0) closesocket(socket_);
  }
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;
  SocketHandle socket() const { return socket_; }
  /// Closes it and judges the completion reply (RFC 959 4.2: 226 once the file is whole).
  void Finish(const std::string& step) {
    const SocketHandle socket = socket_;
    socket_ = -1;
    if (!FtpFinishTransfer(socket)) throw ServerFailure(step, FtpLastReply());
  }

 private:
  SocketHandle socket_ = -1;
};

Url FtpUrl(const std::string& text) {
  const Url url = ParseUrl(text, {{"ftp", 21}, {"ftps", 21}});
  RequireClientPort(url, 21, "FTP");
  return url;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Failure BrokenOff(SocketHandle data, std::int64_t bytes) {
  const ConnectionFailure failure = HowConnectionFailed(data);
  return Failure(ExitStatus::Broken,
                 "the data connection failed after " + std::to_string(bytes) + " bytes: " +
                     ConnectionFailureText(
                         failure == ConnectionFailure::None ? ConnectionFailure::Broken : failure));
}

void RunPut(const Arguments& arguments) {
  arguments.ExpectPositional(2, "FILE and URL");
  const std::string& path = arguments.Positional()[0];
  const Url url = FtpUrl(arguments.Positional()[1]);
  std::string name = DecodedName(url.path);
  // curl's form: a URL ending in "/" stores the file under its own name.
  if (name.empty() || name.back() == '/') name += BaseName(path);
  LocalFile file = LocalFile::OpenForReading(path);
  const std::int64_t size = file.Size();

  const bool explain = arguments.Has("trace");
  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, explain);
  const FtpSession session(url, tls);
  DataConnection data(FtpStartStore, name, "the store of " + name);
  Progress progress(size, STDERR_FILENO, !explain && ::isatty(STDERR_FILENO));
  const std::unique_ptr<char[]> block(new char[kBlockSize]);
  std::int64_t sent = 0;
  while (const std::size_t length = file.Read(block.get(), kBlockSize)) {
    // A send may take fewer bytes than offered: the rest follows.
    for (std::size_t taken = 0; taken < length;) {
      const int n =
          telwire::send(data.socket(), block.get() + taken, static_cast<int>(length - taken), 0);
      if (n <= 0) throw BrokenOff(data.socket(), sent);
      taken += static_cast<std::size_t>(n);
      sent += n;
      progress.Advance(n);
    }
  }
  progress.Finish();
  data.Finish("the store of " + name);
}

void RunFetch(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  const Url url = FtpUrl(arguments.Positional()[0]);
  const std::string name = DecodedName(url.path);
  if (name.empty() || name.back() == '/') throw UsageError("the URL names no file");

  const bool explain = arguments.Has("trace");
  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, explain);
  const FtpSession session(url, tls);
  DataConnection data(FtpStartRetrieve, name, "the retrieval of " + name);
  // Created only now, so that a refused retrieval leaves an existing file untouched.
  const auto saved = arguments.Value("output");
  LocalFile out = saved ? LocalFile::Create(*saved) : LocalFile::StandardOutput();
  Progress progress(AnnouncedSize(FtpLastReply()), STDERR_FILENO,
                    !explain && ::isatty(STDERR_FILENO));
  const std::unique_ptr<char[]> block(new char[kBlockSize]);
  std::int64_t received = 0;
  for (;;) {
    const int n = telwire::recv(data.socket(), block.get(), static_cast<int>(kBlockSize), 0);
    if (n == 0) break;  // the server closed the data connection: the file is whole
    if (n < 0) throw BrokenOff(data.socket(), received);
    out.Write(block.get(), static_cast<std::size_t>(n));
    received += n;
    progress.Advance(n);
  }
  progress.Finish();
  out.Close();
  data.Finish("the retrieval of " + name);
}

}  // namespace

std::int64_t AnnouncedSize(const std::string& reply) {
  const std::size_t open = reply.rfind('(');
  if (open == std::string::npos) return -1;
  std::int64_t size = 0;
  std::size_t i = open + 1;
  for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9' && i < open + 19; ++i)
    size = size * 10 + (reply[i] - '0');
  if (i == open + 1 || reply.compare(i, 7, " bytes)") != 0) return -1;
  return size;
}

Command PutCommand() {
  return {"put",
          "put FILE ftp[s]://[user@]host/name",
          "Stores the local FILE as name on the FTP server (USER, PASS, TYPE I, PASV, STOR),\n"
          "in binary. A URL ending in \"/\" stores it under FILE's own name. Without a user,\n"
          "the login is anonymous; with one, the password comes from TELWIRE_PASSWORD or is\n"
          "asked on the terminal. ftps:// logs in and moves the file over verified TLS\n"
          "(explicit FTPS: AUTH TLS, PBSZ 0, PROT P).\n"
          "\n"
          "  --trace         explain the dialogue on standard error as it happens\n"
          "  --cacert FILE   trust the CA certificates of FILE (PEM) besides the system's\n",
          {{"trace", 0, false}, {"cacert", 0, true}},
          RunPut};
}

Command FetchCommand() {
  return {"fetch",
          "fetch ftp[s]://[user@]host/name [-o FILE]",
          "Retrieves name from the FTP server (USER, PASS, TYPE I, PASV, RETR), in binary, to\n"
          "standard output. The login, and ftps://, are as for put.\n"
          "\n"
          "  -o, --output FILE   write the file to FILE instead (created once the server\n"
          "                      has agreed to send it)\n"
          "  --trace             explain the dialogue on standard error as it happens\n"
          "  --cacert FILE       trust the CA certificates of FILE (PEM) besides the system's\n",
          {{"output", 'o', true}, {"trace", 0, false}, {"cacert", 0, true}},
          RunFetch};
}

}  // namespace telwire::cli
