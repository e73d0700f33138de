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
#include "OutputFile.h"
#include "Password.h"
#include "Progress.h"

namespace telwire::cli {
namespace {

// Blocks of this size cross the data connection: far fewer calls than the window's pieces.
constexpr std::size_t kBlockSize = 1 << 20;
// RFC 1635: an anonymous login gives an address as its password.
constexpr char kAnonymousUser[] = "anonymous";
constexpr char kAnonymousPassword[] = "telwire@localhost";

// The logout runs on every way out, so no session is left open on the server.
class FtpSession {
 public:
  // ftps://: explicit FTPS (RFC 4217), the login and every data connection over TLS.
  FtpSession(const Url& url, const TlsOptions& tls) {
    Login login{kAnonymousUser, Secret(kAnonymousPassword, sizeof kAnonymousPassword - 1)};
    if (!url.user.empty()) login = LoginFor(url);
    const std::string& password = login.password.text();
    const SocketHandle socket = url.scheme == "ftps"
                                    ? FtpConnectSecure(url.host, login.user, password, tls)
                                    : FtpConnect(url.host, login.user, password);
    if (socket == kNoConnection) throw CannotConnect(url);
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
  const bool fromInput = path == "-";
  const Url url = FtpUrl(arguments.Positional()[1]);
  std::string name = DecodedName(url.path);
  // curl's form: a URL ending in "/" stores the file under its own name.
  if (name.empty() || name.back() == '/') {
    if (fromInput) throw UsageError("standard input has no name: the URL must name the file");
    name += BaseName(path);
  }
  LocalFile file = fromInput ? LocalFile::StandardInput() : LocalFile::OpenForReading(path);
  const std::int64_t size = file.Size();

  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, arguments);
  const FtpSession session(url, tls);
  DataConnection data(FtpStartStore, name, "the store of " + name);
  Progress progress(size, STDERR_FILENO, ShowsProgress(arguments));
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

  // Made before the server is reached: an output that cannot be written ends the command here.
  OutputFile out(arguments.Value("output").value_or("-"));
  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, arguments);
  const FtpSession session(url, tls);
  DataConnection data(FtpStartRetrieve, name, "the retrieval of " + name);
  Progress progress(AnnouncedSize(FtpLastReply()), STDERR_FILENO, ShowsProgress(arguments));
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
  data.Finish("the retrieval of " + name);
  out.Commit();  // only a whole file takes the place of what was there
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
  return {"put", "put FILE|- ftp[s]://[user@]host/name",
          "Stores the local FILE (\"-\": standard input, read to its end) as name on the FTP\n"
          "server (USER, PASS, TYPE I, PASV, STOR), in binary. A URL ending in \"/\" stores it\n"
          "under FILE's own name. Without a user, the login is anonymous; with one, the\n"
          "password comes from TELWIRE_PASSWORD or is asked on the terminal. ftps:// logs in\n"
          "and moves the file over verified TLS (explicit FTPS: AUTH TLS, PBSZ 0, PROT P).\n",
          WithCommonOptions({}), RunPut};
}

Command FetchCommand() {
  return {"fetch", "fetch ftp[s]://[user@]host/name",
          "Retrieves name from the FTP server (USER, PASS, TYPE I, PASV, RETR), in binary, to\n"
          "standard output. The login, and ftps://, are as for put.\n",
          WithCommonOptions({{"output", 'o', "FILE",
                              "write the file to FILE instead (\"-\": standard output); it\n"
                              "takes FILE's place only once it has come whole"}}),
          RunFetch};
}

}  // namespace telwire::cli
