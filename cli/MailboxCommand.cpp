#include "MailboxCommand.h"

#include <telwire/CommandDialogue.h>
#include <telwire/PopSock.h>

#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"

namespace telwire::cli {
namespace {

// The logout runs on every way out: nothing is deleted, and no session is left open.
struct PopSession {
  ~PopSession() {
    try {
      PopQuit();
    } catch (...) {
      // The failure that ended the reading is the one to report.
    }
  }
};

// The message of --retrieve N, or of curl's form pop3://user@host/N; 0 for the count.
std::int32_t MessageNumber(const Arguments& arguments, const Url& url) {
  const auto option = arguments.Value("retrieve");
  if (url.path.size() > 1) {
    if (option) throw UsageError("a message number in the URL and --retrieve");
    return static_cast<std::int32_t>(
        ParseNumber(url.path.substr(1), "the message number in the URL", 1, INT32_MAX));
  }
  return option ? static_cast<std::int32_t>(ParseNumber(*option, "--retrieve", 1, INT32_MAX)) : 0;
}

void RunMailbox(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  const Url url = ParseUrl(arguments.Positional()[0], {{"pop3", 110}, {"pop3s", 995}});
  const bool implicit = url.scheme == "pop3s", stls = arguments.Has("stls");
  if (implicit && stls) throw UsageError("pop3s:// is TLS from the start: --stls is for pop3://");
  RequireClientPort(url, implicit ? 995 : 110, implicit ? "POP3S" : "POP3");
  if (url.user.empty()) throw UsageError("the URL names no user: " + url.scheme + "://user@host");
  const std::int32_t number = MessageNumber(arguments, url);
  const TlsOptions tls = TlsFor(arguments);
  const Login login = LoginFor(url);

  const DialogueTrace trace(TranscriptProtocol::Pop3, arguments);
  const SocketHandle socket =
      implicit || stls
          ? PopConnectSecure(url.host, login.user, login.password.text(),
                             implicit ? PopSecurity::kImplicitTls : PopSecurity::kStls, tls)
          : PopConnect(url.host, login.user, login.password.text());
  if (socket == kNoConnection) throw CannotConnect(url);
  if (socket == kGreetingRefused) throw ServerFailure("the greeting", PopLastReply());
  if (socket == kTlsRefused) throw NoSecureConnection(PopLastReply());
  if (socket < 0) throw ServerFailure("the login", PopLastReply());
  const PopSession session;
  LocalFile out = LocalFile::StandardOutput();
  if (number == 0) {
    const std::int32_t count = PopMessageCount();
    if (count < 0) throw ServerFailure("STAT", PopLastReply());
    out.Write(std::to_string(count) + "\n");
    return;
  }
  const std::string message = PopRetrieve(number);
  const std::string reply = PopLastReply();
  const std::string step = "the retrieval of message " + std::to_string(number);
  // An empty message is a message; a refusal leaves its "-ERR" as the last reply.
  if (reply == kTooMuchReply || reply.empty() || reply[0] != '+') throw ServerFailure(step, reply);
  out.Write(message);
}

}  // namespace

Command MailboxCommand() {
  return {"mailbox", "mailbox pop3[s]://user@host",
          "Logs in to the POP3 mailbox (USER, PASS) and prints how many messages wait there\n"
          "(STAT), or message N as stored (RETR N), then logs out (QUIT). Nothing is deleted.\n"
          "The password comes from TELWIRE_PASSWORD or is asked on the terminal. pop3s://\n"
          "(port 995) is TLS from the start; --stls upgrades a pop3:// connection (RFC 2595);\n"
          "either is verified, and the login goes only over it.\n",
          WithCommonOptions({{"retrieve", 0, "N", "print message N (also pop3://user@host/N)"},
                             {"stls", 0, "", "upgrade to TLS before the login"}}),
          RunMailbox};
}

}  // namespace telwire::cli
