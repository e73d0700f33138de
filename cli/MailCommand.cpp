#include "MailCommand.h"

#include <telwire/CommandDialogue.h>
#include <telwire/SmtpSock.h>

#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"
#include "Password.h"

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
  Url url = ParseUrl(arguments.Positional()[0], {{"smtp", 25}, {"smtps", 465}});
  const bool implicit = url.scheme == "smtps", startTls = arguments.Has("starttls");
  if (implicit && startTls)
    throw UsageError("smtps:// is TLS from the start: --starttls is for smtp://");
  if (!url.user.empty()) throw UsageError("the URL takes no user name: use --user");
  // The library's submission ports: 25 in the clear, 465 implicit TLS, 587 with STARTTLS.
  if (startTls && !url.portGiven) url.port = 587;
  RequireClientPort(url,
                    implicit   ? 465
                    : startTls ? 587
                               : 25,
                    implicit   ? "SMTPS"
                    : startTls ? "STARTTLS submission"
                               : "SMTP");
  const auto user = arguments.Value("user");
  if (user && !implicit && !startTls)
    throw UsageError("--user needs smtps:// or --starttls: a password never crosses in the clear");
  if (user) RefuseLineBreaks(*user, "--user");
  if (url.path.size() > 1)
    throw UsageError("the client names itself \"" + SmtpClientDomain + "\": the URL takes no path");
  const std::string sender = Required(arguments, "from");
  const std::string recipient = Required(arguments, "to");
  const std::string subject = Required(arguments, "subject");
  // The body is read whole before the server is reached, so it never waits on the input.
  const auto bodyFile = arguments.Value("body");
  LocalFile source = bodyFile ? LocalFile::OpenForReading(*bodyFile) : LocalFile::StandardInput();
  const std::string body = source.ReadAll();
  const TlsOptions tls = TlsFor(arguments);
  const Secret password = user ? LoginPassword(*user, HostInUrl(url)) : Secret();

  const DialogueTrace trace(TranscriptProtocol::Smtp, arguments);
  const SocketHandle socket =
      implicit || startTls
          ? SmtpConnectSecure(url.host,
                              implicit ? SmtpSecurity::kImplicitTls : SmtpSecurity::kStartTls, tls)
          : SmtpConnect(url.host);
  if (socket == kNoConnection) throw CannotConnect(url);
  if (socket == kGreetingRefused) throw ServerFailure("the greeting", SmtpLastReply());
  if (socket == kTlsRefused) throw NoSecureConnection(SmtpLastReply());
  if (socket < 0) throw ServerFailure(implicit || startTls ? "EHLO" : "HELO", SmtpLastReply());
  const SmtpSession session;
  if (user && !SmtpAuthenticate(*user, password.text())) {
    // Without a reply, the server offered no way of logging in that the client speaks.
    const std::string reply = SmtpLastReply();
    if (HowConnectionFailed(socket) == ConnectionFailure::None && !reply.empty() &&
        !IsServerReply(reply))
      throw Failure(ExitStatus::Refused, "AUTH: " + reply);
    throw ServerFailure("AUTH", reply);
  }
  if (!SmtpMailFrom(sender)) throw ServerFailure("the sender", SmtpLastReply());
  if (!SmtpRcptTo(recipient)) throw ServerFailure("the recipient", SmtpLastReply());
  if (!SmtpSendMessage(sender, recipient, subject, body))
    throw ServerFailure("the message", SmtpLastReply());
}

}  // namespace

Command MailCommand() {
  std::vector<OptionSpec> options = {
      {"from", 0, "A", "the sender"},
      {"to", 0, "B", "the recipient"},
      {"subject", 0, "S", "the subject"},
      {"body", 0, "FILE", "the body (default: standard input, read to its end)"},
      {"starttls", 0, "", "upgrade to TLS after EHLO, or fail"},
      {"user", 0, "NAME",
       "log in with AUTH (over TLS only); the password comes from\n"
       "TELWIRE_PASSWORD or is asked on the terminal"}};
  const std::vector<OptionSpec> dialogue = DialogueOptions();
  options.insert(options.end(), dialogue.begin(), dialogue.end());
  return {"mail", "mail URL --from A --to B --subject S",
          "Submits one plain-text mail to the SMTP server of URL (smtp://host[:25]): HELO,\n"
          "MAIL FROM, RCPT TO, DATA with From, To, Subject and the body, then the lone dot.\n"
          "A, B are mailboxes (\"Name <a@host>\" or a bare address). smtps://host[:465] is\n"
          "TLS from the start; --starttls requires the upgrade (RFC 3207) on port 587; either is\n"
          "verified, and then EHLO replaces HELO.\n",
          options, RunMail};
}

}  // namespace telwire::cli
