#include "MailCommand.h"

#include <telwire/CommandDialogue.h>
#include <telwire/SmtpSock.h>

#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"

namespace telwire::cli {
namespace {

std::string Required(const Arguments& arguments, const std::string& name) {
  const auto value = arguments.Value(name);
  if (!value) throw UsageError("missing --" + name);
  RefuseLineBreaks(*value, "--" + name);
  return *value;
}

// The connection ends on every way out, as SmtpClose says: no closing command.
struct SmtpSession {
  ~SmtpSession() {
    try {
      SmtpClose();
    } catch (...) {
      // The failure that ended the mail is the one to report.
    }
  }
};

void RunMail(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  const Url url = ParseUrl(arguments.Positional()[0], {{"smtp", 25}, {"smtps", 465}});
  if (url.scheme == "smtps") NoTlsInThisBuild("smtps://");
  if (arguments.Has("starttls")) NoTlsInThisBuild("--starttls");
  if (arguments.Has("user")) NoTlsInThisBuild("--user (AUTH)");
  if (!url.user.empty()) throw UsageError("an smtp:// URL takes no user name: use --user");
  RequireClientPort(url, 25, "SMTP");
  if (url.path.size() > 1)
    throw UsageError("the client names itself \"" + SmtpClientDomain + "\": the URL takes no path");
  const std::string sender = Required(arguments, "from");
  const std::string recipient = Required(arguments, "to");
  const std::string subject = Required(arguments, "subject");
  // The body is read whole before the server is reached, so it never waits on the input.
  const auto bodyFile = arguments.Value("body");
  LocalFile source = bodyFile ? LocalFile::OpenForReading(*bodyFile) : LocalFile::StandardInput();
  const std::string body = source.ReadAll();

  const DialogueTrace trace(TranscriptProtocol::Smtp, arguments.Has("trace"));
  const SocketHandle socket = SmtpConnect(url.host);
  if (socket == kNoConnection)
    throw Failure(ExitStatus::CannotConnect,
                  "cannot connect to " + url.host + ":25 (" + SmtpLastReply() + ")");
  if (socket == kGreetingRefused) throw ServerFailure("the greeting", SmtpLastReply());
  if (socket < 0) throw ServerFailure("HELO", SmtpLastReply());
  const SmtpSession session;
  if (!SmtpMailFrom(sender)) throw ServerFailure("the sender", SmtpLastReply());
  if (!SmtpRcptTo(recipient)) throw ServerFailure("the recipient", SmtpLastReply());
  if (!SmtpSendMessage(sender, recipient, subject, body))
    throw ServerFailure("the message", SmtpLastReply());
}

}  // namespace

Command MailCommand() {
  return {"mail",
          "mail URL --from A --to B --subject S [--body FILE]",
          "Submits one plain-text mail to the SMTP server of URL (smtp://host[:25]): HELO,\n"
          "MAIL FROM, RCPT TO, DATA with From, To, Subject and the body, then the lone dot.\n"
          "A, B are mailboxes (\"Name <a@host>\" or a bare address).\n"
          "\n"
          "  --from A          the sender\n"
          "  --to B            the recipient\n"
          "  --subject S       the subject\n"
          "  --body FILE       the body (default: standard input, read to its end)\n"
          "  --trace           explain the dialogue on standard error as it happens\n",
          {{"from", 0, true},
           {"to", 0, true},
           {"subject", 0, true},
           {"body", 0, true},
           {"starttls", 0, false},
           {"user", 0, true},
           {"trace", 0, false},
           {"cacert", 0, true}},
          RunMail};
}

}  // namespace telwire::cli
