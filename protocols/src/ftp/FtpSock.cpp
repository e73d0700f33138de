// The demonstration FTP client: FtpConnect..., FtpStartStore/Retrieve and FtpFinishTransfer
// turn the FTP engine's outcomes (ftp/DataConnection.h) into their handles, booleans and last
// reply. What stays here and not in the engine: the login by USER needing code 3 (a server
// that takes the user without a password is refused), the "Server not found" text and the
// handing of the open data connection to the caller, who moves the file's bytes.
#include "telwire/FtpSock.h"

#include <vector>

#include "ftp/DataConnection.h"
#include "telwire/CommandDialogue.h"

namespace telwire {
namespace {

constexpr Port kFtpPort = 21;
constexpr const char* kNotFound = "Server not found";

// The FTP client's one connection, for the whole run of the program. Its dialogue is the one
// the engine's steps run on; it is never marked open, as FtpQuit ends it.
CommandDialogue server{ReplyRule::Ftp};
// The command of the transfer under way: its completion reply is judged against it.
std::string transferCommand;
// The transfer under way is a retrieval.
bool retrieving = false;

// A data connection that failed (timed out, too slow, broken) moved a file cut short, whatever
// the completion reply says: a positive one is replaced by what happened. The caller moved
// the bytes, so only the connection's record tells.
bool JudgeCompletion(ConnectionFailure data, const Outcome& completion) {
  if (data == ConnectionFailure::None) return completion.ok();
  if (completion) {
    server.lastReply = data == ConnectionFailure::Broken ? "The data connection broke off"
                                                         : "The data connection timed out";
  }
  return false;
}

// USER and PASS (RFC 959 4.1.1): the user needs code 3, so a server that takes it without a
// password is refused. A line break in either is refused before anything is sent.
std::vector<LoginCommand> Login(const std::string& user, const std::string& password) {
  return {{"USER " + user, kPositiveIntermediate, "user name"},
          {"PASS " + password, kPositiveCompletion, "password", "PASS ****"}};
}

// The engine's steps name the server in their messages.
SocketHandle Connected(const std::string& host, SocketHandle control) {
  server.address = {host, kFtpPort, Security::Plain};
  return control;
}

SocketHandle StartTransfer(const std::string& word, const std::string& name) {
  if (RefuseLineBreak(server, name, "file name")) return -1;
  // Files must cross byte for byte.
  if (!ftp::BinaryType(server)) return -1;
  ftp::DataConnection data;
  // A refused data connection closes gracefully, as these operations have always closed it;
  // marked complete, the close is brief.
  const ftp::DataRequest request{.command = word + name, .drainRefused = true};
  if (!ftp::OpenData(server, request, data)) {
    // The reply that ended the step is the last reply; a failed handshake has no reply of its
    // own, so the reason stands in its place.
    if (!data.tlsFailure.empty()) server.lastReply = data.tlsFailure;
    return -1;
  }
  transferCommand = request.command;
  retrieving = word == "RETR ";
  if (retrieving) {
    TraceNoteOf(TraceNote::RetrievalStarted, data.socket, {},
                FtpAnnouncedSize(data.preliminary.serverReply));
  }
  return data.socket;
}

}  // namespace

SocketHandle FtpConnect(const std::string& host, const std::string& user,
                        const std::string& password) {
  return Connected(
      host, ConnectDialogue(
                server, host,
                {.port = kFtpPort, .logins = Login(user, password), .notReached = kNotFound}));
}

SocketHandle FtpConnectSecure(const std::string& host, const std::string& user,
                              const std::string& password, const TlsOptions& tls) {
  // RFC 4217 4, 8, 9: AUTH TLS, then the login, then no buffering and protected data.
  std::vector<LoginCommand> logins = Login(user, password);
  logins.push_back({"PBSZ 0", kPositiveCompletion});
  logins.push_back({"PROT P", kPositiveCompletion});
  return Connected(host, ConnectDialogue(server, host,
                                         {.port = kFtpPort,
                                          .tls = Security::Upgrade,
                                          .upgrade = {"AUTH TLS", kPositiveCompletion},
                                          .logins = logins,
                                          .notReached = kNotFound},
                                         tls));
}

void FtpQuit() { EndDialogue(server, "QUIT"); }

SocketHandle FtpStartStore(const std::string& name) { return StartTransfer("STOR ", name); }

SocketHandle FtpStartRetrieve(const std::string& name) { return StartTransfer("RETR ", name); }

bool FtpFinishTransfer(SocketHandle data) {
  const std::string tlsFailure = TlsFailure(data);
  const ConnectionFailure failure = HowConnectionFailed(data);
  if (retrieving) {
    // The caller read the bytes: their count is the caller's.
    const bool cut = failure != ConnectionFailure::None || !tlsFailure.empty();
    TraceNoteOf(TraceNote::RetrievalEnded, data, cut ? "cut" : "", -1);
    retrieving = false;
  }
  const bool stalled =
      failure == ConnectionFailure::TimedOut || failure == ConnectionFailure::TooSlow;
  const bool completed =
      JudgeCompletion(failure, ftp::CompleteTransfer(server, data, transferCommand, stalled));
  if (tlsFailure.empty()) return completed;
  server.lastReply = tlsFailure;
  return false;
}

std::string FtpLastReply() { return LastReply(server); }

}  // namespace telwire
