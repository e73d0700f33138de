#include "MailCommand.h"

#include <telwire/AsciiText.h>
#include <telwire/MailSubmission.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Delivery.h"
#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"
#include "Password.h"
#include "UserOption.h"

namespace telwire::cli {
namespace {

// The submission port of STARTTLS when the URL names none (RFC 6409).
constexpr Port kSubmissionPort = 587;

// Strips spaces and tabs from both ends; text made of nothing else gives an empty string, which
// Recipients skips. For " ab " start is 1 and the last kept index is 2, so 2 - 1 + 1 = 2
// characters are taken.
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
    // After the last comma find gives npos, which min turns into the size; start then becomes size
    // + 1 and the loop ends. "a,,b" (size 4) gives end = 1, 2 and 4, so the pieces are "a", an
    // empty one that is dropped, and "b".
    for (std::size_t end; start <= given.size(); start = end + 1) {
      end = std::min(given.find(',', start), given.size());
      const std::string one = Trimmed(given.substr(start, end - start));
      if (!one.empty()) recipients.push_back(one);
    }
  }
  // Tested after the splitting, so a --to holding only commas and blanks fails just as a missing
  // one does.
  if (recipients.empty()) throw UsageError("missing --to");
  return recipients;
}

// The file, opened once so that a missing one is said before the server is reached.
PartOpener CheckedFile(const std::string& path) {
  LocalFile::OpenForReading(path);
  return LocalFile::Reopening(path, false);
}

// The text: a file, read twice (for its encoding, then to send it), or standard input, read
// to its end before the server is reached so that the mail never waits on it.
PartOpener Body(const Arguments& arguments) {
  const std::string from = arguments.Value("body").value_or("-");
  if (from != "-") return CheckedFile(from);
  return PartFromBytes(LocalFile::StandardInput().ReadAll());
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
  // With one other the sentence ends in "1 other", with two in "2 others"; with none the clause is
  // left out.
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

// The way of AUTH that --auth names (in any case), XOAUTH2 for a token file, else the
// strongest the server offers.
SmtpLogin LoginWay(const Arguments& arguments) {
  const auto named = arguments.Value("auth");
  const bool token = arguments.Has("oauth2-token-file");
  if (!named) return token ? SmtpLogin::XOAuth2 : SmtpLogin::Strongest;
  const std::string way = UpperCased(*named);
  const SmtpLogin chosen = way == "PLAIN"     ? SmtpLogin::Plain
                           : way == "LOGIN"   ? SmtpLogin::Login
                           : way == "XOAUTH2" ? SmtpLogin::XOAuth2
                                              : SmtpLogin::Strongest;
  if (chosen == SmtpLogin::Strongest)
    throw UsageError("--auth takes PLAIN, LOGIN or XOAUTH2, not \"" + *named + "\"");
  if (token && chosen != SmtpLogin::XOAuth2)
    throw UsageError("--oauth2-token-file is for --auth XOAUTH2");
  return chosen;
}

// The bearer token in the file, without the line end after it. It is read into room of its
// own, wiped once the token is in its Secret, so that no copy stays behind.
Secret TokenIn(const std::string& path) {
  LocalFile file = LocalFile::OpenForReading(path);
  std::array<char, 16 * 1024> room;
  std::size_t size = 0;
  for (std::size_t n;
       size < room.size() && (n = file.Read(room.data() + size, room.size() - size)) > 0;)
    size += n;
  while (size > 0 && std::strchr(" \t\r\n", room[size - 1])) --size;
  const bool tooLong = size == room.size();
  const bool lineBreak =
      std::memchr(room.data(), '\n', size) || std::memchr(room.data(), '\r', size);
  Secret token(room.data(), tooLong || lineBreak ? 0 : size);
  ::explicit_bzero(room.data(), room.size());
  if (tooLong) throw UsageError("the token in " + path + " is longer than 16 KiB");
  if (lineBreak || size == 0)
    throw UsageError("the token file " + path + " holds no token, or more than one line");
  return token;
}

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
  MailContent content;
  const auto prepared = arguments.Value("message");
  if (!prepared) {
    content.fields = {*sender, recipients, subject};
    content.text = Body(arguments);
    if (const auto html = arguments.Value("html")) content.html = CheckedFile(*html);
    for (const std::string& path : arguments.Values("attach"))
      content.attachments.push_back({path, CheckedFile(path), ""});
  }
  // A prepared message goes as it stands, read as it is sent.
  std::optional<LocalFile> message;
  if (prepared)
    message.emplace(*prepared == "-" ? LocalFile::StandardInput()
                                     : LocalFile::OpenForReading(*prepared));

  LoginSettings login;
  login.settings.tls = TlsFor(arguments);
  login.settings.login = LoginWay(arguments);
  const auto tokenFile = arguments.Value("oauth2-token-file");
  if ((tokenFile || arguments.Has("auth")) && !user)
    throw UsageError(std::string(tokenFile ? "--oauth2-token-file" : "--auth") + " needs --user");
  if (user) {
    login.password = tokenFile ? TokenIn(*tokenFile) : LoginPassword(*user, HostInUrl(url));
    login.settings.user = *user;
    login.settings.password = login.password.text();
  }
  const ServerAddress server{url.host, url.port, SecurityOf(implicit, startTls)};
  Submission submission;
  {
    const DialogueTrace trace(TranscriptProtocol::Smtp, arguments);
    const MailEnvelope envelope{*sender, recipients};
    if (message) {
      Supply supply(*message, false);
      submission = SubmitMail(server, envelope, supply.Source(), login.settings);
      supply.Finish();
    } else {
      submission = SubmitMail(server, envelope, content, login.settings);
    }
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
      {"body", 0, "FILE", "the text (\"-\", the default: standard input, read to its end)", false,
       ValueKind::File},
      {"html", 0, "FILE", "an HTML form of the text, sent beside it (multipart/alternative)", false,
       ValueKind::File},
      {"attach", 0, "FILE",
       "attach the file (any number of times; multipart/mixed, base64, its type\n"
       "from its name's extension)",
       true, ValueKind::File},
      {"message",
       0,
       "FILE",
       "send the whole prepared message in FILE (\"-\": standard input) as it stands:\n"
       "no header of its own, only dots doubled and line ends made CR LF",
       false,
       ValueKind::File,
       {{"body", "the message is whole"},
        {"html", "the message is whole"},
        {"attach", "the message is whole"},
        {"subject", "the message has its own header"}}},
      {"starttls", 0, "", "upgrade to TLS after EHLO, or fail (port 587 unless the URL names one)"},
      UserOption("log in with AUTH (over TLS only; also smtp://NAME@host); the\n"
                 "password comes from TELWIRE_PASSWORD or is asked on the terminal"),
      {"auth", 0, "WAY",
       "the way of AUTH: PLAIN, LOGIN or XOAUTH2 (the password is then an\n"
       "OAuth 2.0 bearer token); the strongest the server offers when not given"},
      {"oauth2-token-file", 0, "FILE",
       "log in with AUTH XOAUTH2, the bearer token read from FILE (a token is\n"
       "never given on the command line; TELWIRE_PASSWORD may hold it instead)",
       false, ValueKind::File}};
  const std::vector<OptionSpec> dialogue = DialogueOptions();
  options.insert(options.end(), dialogue.begin(), dialogue.end());
  return {"mail", "mail smtp[s]://host[:port] --from A --to B",
          "Submits one mail to the SMTP server of the URL (smtp://, port 25): EHLO, MAIL FROM,\n"
          "one RCPT TO per recipient, DATA with From, To, Subject, Date, Message-ID and the MIME\n"
          "fields, the text (8-bit with BODY=8BITMIME where the server offers it, else quoted-\n"
          "printable), its HTML form and attachments, the lone dot, and QUIT; or a prepared\n"
          "message as it stands (--message). A, B are mailboxes (\"Name <a@host>\" or a bare\n"
          "address; beyond ASCII only where the server offers SMTPUTF8). smtps:// (port\n"
          "465) is TLS from the start; --starttls requires the upgrade (RFC 3207); either is\n"
          "verified. A recipient the server refuses is named, with its reply.\n",
          options, RunMail};
}

}  // namespace telwire::cli
