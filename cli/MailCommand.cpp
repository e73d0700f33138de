#include "MailCommand.h"

#include <telwire/MailSubmission.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"
#include "Password.h"
#include "UserOption.h"

namespace telwire::cli {
namespace {

// The submission port of STARTTLS when the URL names none (RFC 6409).
constexpr Port kSubmissionPort = 587;

std::string Trimmed(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Every --to, each a mailbox or a comma-separated list of them.
std::vector<std::string> Recipients(const Arguments& arguments) {
  std::vector<std::string> recipients;
  for (const std::string& given : arguments.Values("to")) {
    RefuseLineBreaks(given, "--to");
    std::size_t start = 0;
    for (std::size_t end; start <= given.size(); start = end + 1) {
      end = std::min(given.find(',', start), given.size());
      const std::string one = Trimmed(given.substr(start, end - start));
      if (!one.empty()) recipients.push_back(one);
    }
  }
  if (recipients.empty()) throw UsageError("missing --to");
  return recipients;
}

std::string Body(const Arguments& arguments) {
  const std::string from = arguments.Value("body").value_or("-");
  LocalFile source = from == "-" ? LocalFile::StandardInput() : LocalFile::OpenForReading(from);
  return source.ReadAll();
}

std::string RefusedText(const Submission& submission) {
  std::string text;
  for (const RefusedRecipient& refused : submission.refused)
    text += std::string(text.empty() ? "" : "; ") + refused.recipient + " (\"" +
            refused.serverReply + "\")";
  return text;
}

// The recipients the server refused, each with its reply, and how many others got the mail.
Failure RecipientsRefused(const Submission& submission) {
  const std::size_t others = submission.accepted;
  return Failure(
      ExitStatus::Refused,
      "the server refused " +
          std::string(submission.refused.size() == 1 ? "the recipient " : "the recipients ") +
          RefusedText(submission) +
          (others > 0 ? "; the mail went to the " + std::to_string(others) + " other" +
                            (others == 1 ? "" : "s")
                      : ""));
}

// The library's settings of one submission. They hold a copy of the password, which is
// cleared with the Secret it came from as soon as AUTH is done with it (the message and the
// server's last reply may take minutes), and however the submission ends.
struct LoginSettings {
  SubmissionSettings settings;
  Secret password;
  LoginSettings() {
    settings.credentialsUsed = [this] { Forget(); };
  }
  ~LoginSettings() { Forget(); }
  LoginSettings(const LoginSettings&) = delete;
  LoginSettings& operator=(const LoginSettings&) = delete;

  void Forget() {
    ::explicit_bzero(settings.password.data(), settings.password.size());
    settings.password.clear();
    password = Secret();
  }
};

void RunMail(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  Url url = ParseUrl(arguments.Positional()[0], {{"smtp", 25}, {"smtps", 465}});
  const bool implicit = url.scheme == "smtps", startTls = arguments.Has("starttls");
  if (implicit && startTls)
    throw UsageError("smtps:// is TLS from the start: --starttls is for smtp://");
  if (startTls && !url.portGiven) url.port = kSubmissionPort;
  if (url.path.size() > 1) throw UsageError("the URL takes no path");
  const std::string named = UserFor(arguments, url);
  const std::optional<std::string> user =
      named.empty() ? std::nullopt : std::optional<std::string>(named);
  if (user && !implicit && !startTls)
    throw UsageError("--user needs smtps:// or --starttls: a password never crosses in the clear");
  if (user) RefuseLineBreaks(*user, "--user");
  const auto sender = arguments.Value("from");
  if (!sender) throw UsageError("missing --from");
  RefuseLineBreaks(*sender, "--from");
  const std::vector<std::string> recipients = Recipients(arguments);
  const std::string subject = arguments.Value("subject").value_or("");
  RefuseLineBreaks(subject, "--subject");
  // The body is read whole before the server is reached, so it never waits on the input.
  const std::string body = Body(arguments);

  std::string message;
  if (const Outcome composed = ComposeMessage({*sender, recipients, subject}, body, message);
      !composed)
    throw FailureOf(composed, "the message");
  LoginSettings login;
  login.settings.tls = TlsFor(arguments);
  if (user) {
    login.password = LoginPassword(*user, HostInUrl(url));
    login.settings.user = *user;
    login.settings.password = login.password.text();
  }
  const ServerAddress server{url.host, url.port, SecurityOf(implicit, startTls)};
  Submission submission;
  {
    const DialogueTrace trace(TranscriptProtocol::Smtp, arguments);
    submission = SubmitMail(server, {*sender, recipients}, message, login.settings);
  }
  if (!submission.refused.empty()) throw RecipientsRefused(submission);
  if (!submission.outcome) throw StepFailure(submission.outcome, url, "the mail");
}

}  // namespace

Command MailCommand() {
  std::vector<OptionSpec> options = {
      {"from", 0, "A", "the sender"},
      {"to", 0, "B", "a recipient, or a comma-separated list (any number of times)", true},
      {"subject", 0, "S", "the subject (none when not given)"},
      {"body", 0, "FILE", "the body (\"-\", the default: standard input, read to its end)", false,
       ValueKind::File},
      {"starttls", 0, "", "upgrade to TLS after EHLO, or fail (port 587 unless the URL names one)"},
      UserOption("log in with AUTH (over TLS only; also smtp://NAME@host); the\n"
                 "password comes from TELWIRE_PASSWORD or is asked on the terminal")};
  const std::vector<OptionSpec> dialogue = DialogueOptions();
  options.insert(options.end(), dialogue.begin(), dialogue.end());
  return {"mail", "mail smtp[s]://host[:port] --from A --to B",
          "Submits one plain-text mail to the SMTP server of the URL (smtp://, port 25): EHLO,\n"
          "MAIL FROM, one RCPT TO per recipient, DATA with From, To, Subject, Date, Message-ID\n"
          "(and the MIME fields of UTF-8 when the body is not ASCII), the body, the lone dot,\n"
          "and QUIT. A, B are mailboxes (\"Name <a@host>\" or a bare address). smtps:// (port\n"
          "465) is TLS from the start; --starttls requires the upgrade (RFC 3207); either is\n"
          "verified. A recipient the server refuses is named, with its reply.\n",
          options, RunMail};
}

}  // namespace telwire::cli
