#include "telwire/SmtpSock.h"

#include <algorithm>

#include "common/AsciiText.h"
#include "common/SecretText.h"
#include "smtp/MailPath.h"
#include "telwire/CommandDialogue.h"
#include "telwire/LineBreaks.h"

namespace telwire {
namespace {

constexpr Port kSmtpPort = 25;
constexpr Port kSubmissionsPort = 465;  // RFC 8314 7.3
constexpr Port kSubmissionPort = 587;   // RFC 6409
constexpr const char* kNotFound = "Server not found";

// The SMTP client's control connection, one for the whole run.
CommandDialogue smtp{.rule = ReplyRule::Smtp};
// The lines of the last EHLO reply.
std::vector<std::string> ehloReply;

// An answer of AUTH LOGIN (RFC 4954 4), which the trace shows masked.
char SendSecret(const std::string& answer) {
  TraceNoteOf(TraceNote::Masked, smtp.output.handle, "****");
  return SendCommand(smtp, answer);
}

// EHLO, keeping the lines of the reply (RFC 5321 4.1.1.1). True on code 2.
bool SayEhlo() {
  SendLine(smtp, "EHLO " + SmtpClientDomain);
  const std::string last = ReadReplyLines(smtp, ehloReply);
  return !last.empty() && last[0] == kPositiveCompletion;
}

bool Offers(const std::string& keyword, const std::string& parameter = "") {
  return EhloOffers(ehloReply, keyword, parameter);
}

// RFC 5321 4.5.2: a line of the data that begins with "." gets one more in front, so that
// no line of the body can be read as the end of the data. Lines end at CR LF.
std::string DoubleLeadingDots(const std::string& text) {
  std::string stuffed;
  stuffed.reserve(text.size() + text.size() / 64 + 1);
  std::size_t start = 0;
  for (;;) {
    if (start < text.size() && text[start] == '.') stuffed += '.';
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    stuffed.append(text, start, end + 2 - start);
    start = end + 2;
  }
  stuffed.append(text, start, std::string::npos);
  return stuffed;
}

// Every line followed by CR LF, as a plain list of lines reads as one text.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// A body cut short must never be followed by the "." that would make it a whole mail: the
// connection is closed at once, and the last reply says why.
bool BodyBrokeOff() {
  if (!NoteConnectionFailure(smtp)) return false;
  CloseStream(smtp.output);
  return true;
}

}  // namespace

SmtpReplyLimits& SmtpTimeLimits() {
  static SmtpReplyLimits limits;
  return limits;
}

SocketHandle SmtpConnect(const std::string& host) {
  return ConnectDialogue(smtp, host,
                         {.port = kSmtpPort,
                          .greetingLimit = SmtpTimeLimits().greeting,
                          .logins = {{"HELO " + SmtpClientDomain, kPositiveCompletion}},
                          .notReached = kNotFound});
}

SocketHandle SmtpConnectSecure(const std::string& host, SmtpSecurity security,
                               const TlsOptions& tls) {
  ehloReply.clear();
  const bool implicit = security == SmtpSecurity::kImplicitTls;
  return ConnectDialogue(smtp, host,
                         {.port = implicit ? kSubmissionsPort : kSubmissionPort,
                          .greetingLimit = SmtpTimeLimits().greeting,
                          .tls = implicit ? DialogueTls::Implicit : DialogueTls::Upgrade,
                          .upgrade = {"STARTTLS", kPositiveCompletion},
                          .afterGreeting = SayEhlo,
                          .offered = [] { return Offers("STARTTLS"); },
                          .notOffered = "The server does not offer STARTTLS",
                          .notReached = kNotFound},
                         tls);
}

bool SmtpAuthenticate(const std::string& user, const std::string& password) {
  if (!IsSecure(smtp.output.handle)) {
    smtp.lastReply = "Credentials go only over TLS";
    return false;
  }
  // RFC 4954 4: the initial response rides on the command; RFC 4616 2: authzid empty.
  SecretText command;
  if (Offers("AUTH", "PLAIN")) {
    SecretText plain;
    PlainCredentials(plain, user, password);
    EncodedCommand(command, "AUTH PLAIN ", plain.text);
    TraceNoteOf(TraceNote::Masked, smtp.output.handle, "AUTH PLAIN ****");
    return SendCommand(smtp, command.text) == kPositiveCompletion;
  }
  if (Offers("AUTH", "LOGIN")) {
    if (SendCommand(smtp, "AUTH LOGIN") != kPositiveIntermediate) return false;
    EncodedCommand(command, "", user);
    if (SendSecret(command.text) != kPositiveIntermediate) return false;
    SecretText encoded;
    EncodedCommand(encoded, "", password);
    return SendSecret(encoded.text) == kPositiveCompletion;
  }
  smtp.lastReply = "The server offers neither AUTH PLAIN nor AUTH LOGIN";
  return false;
}

bool SmtpMailFrom(const std::string& sender) {
  if (RefuseLineBreak(smtp, sender, "sender")) return false;
  return SendCommand(smtp, "MAIL FROM: " + MailPath(sender), SmtpTimeLimits().mailFrom) ==
         kPositiveCompletion;
}

bool SmtpRcptTo(const std::string& recipient) {
  if (RefuseLineBreak(smtp, recipient, "recipient")) return false;
  return SendCommand(smtp, "RCPT TO:" + MailPath(recipient), SmtpTimeLimits().rcptTo) ==
         kPositiveCompletion;
}

bool SmtpBeginData(const std::string& sender, const std::string& recipient,
                   const std::string& subject) {
  // The three texts go into header lines whole; a line break would add lines of its own.
  if (RefuseLineBreak(smtp, sender, "sender") || RefuseLineBreak(smtp, recipient, "recipient") ||
      RefuseLineBreak(smtp, subject, "subject")) {
    return false;
  }
  if (SendCommand(smtp, "DATA", SmtpTimeLimits().data) != kPositiveIntermediate) return false;
  TraceNoteOf(TraceNote::DataStarted, smtp.output.handle);
  SendLine(smtp, "From: " + sender);
  SendLine(smtp, "To: " + recipient);
  SendLine(smtp, "Subject: " + subject);
  SendLine(smtp, "Content-Type: text/plain; charset=ISO-8859-1");
  // The header text ends with its own CR LF, so the empty line that ends the header follows.
  SendLine(smtp, "Content-Transfer-Encoding: 8bit\r\n");
  // The first line of the body as the recipient sees it.
  SendLine(smtp, "");
  return true;
}

bool SmtpEndData() {
  TraceNoteOf(TraceNote::DataEnded, smtp.output.handle);
  const char code = SendCommand(smtp, ".", SmtpTimeLimits().dataEnd);
  // The reply to the final "." ends the exchange: the close does not wait long for the server.
  if (code != '?') MarkExchangeComplete(smtp.output.handle);
  // No closing command: the connection ends here, whatever the server said.
  CloseStream(smtp.output);
  return code == kPositiveCompletion;
}

bool SmtpSendMessage(const std::string& sender, const std::string& recipient,
                     const std::string& subject, const std::string& bodyText) {
  if (!SmtpBeginData(sender, recipient, subject)) return false;
  // One line write: CR LF follows the body's last character, whether or not it ended with one.
  // RFC 5321 2.3.8: lines of the data end in CR LF only. A lone CR or LF would let a lenient
  // server see a line end (and after it a "." ending the data) where another does not, so
  // each goes out as CR LF. A memo's text has no lone line ends.
  // The body is a bulk transfer: bounded by the low-speed limit, not by one wait per send.
  EnableLowSpeedLimit(smtp.output.handle);
  SendLine(smtp, DoubleLeadingDots(AdjustLineBreaks(bodyText)));
  if (BodyBrokeOff()) return false;
  return SmtpEndData();
}

bool SmtpSendMessage(const std::string& sender, const std::string& recipient,
                     const std::string& subject, const std::vector<std::string>& bodyLines) {
  return SmtpSendMessage(sender, recipient, subject, JoinLines(bodyLines));
}

void SmtpClose() { CloseStream(smtp.output); }

std::string SmtpLastReply() { return LastReply(smtp); }

bool EhloOffers(const std::vector<std::string>& replyLines, const std::string& keyword,
                const std::string& parameter) {
  constexpr std::size_t kCodeAndMark = 4;  // "250-" or "250 "
  // The first line greets; each further one is a keyword and its parameters, in any case.
  for (std::size_t line = 1; line < replyLines.size(); ++line) {
    if (replyLines[line].size() <= kCodeAndMark) continue;
    const std::string extension = UpperCased(replyLines[line].substr(kCodeAndMark));
    std::vector<std::string> words;
    for (std::size_t at = 0; at <= extension.size();) {
      const std::size_t blank = std::min(extension.find(' ', at), extension.size());
      if (blank > at) words.push_back(extension.substr(at, blank - at));
      at = blank + 1;
    }
    if (words.empty() || words[0] != UpperCased(keyword)) continue;
    if (parameter.empty()) return true;
    if (std::find(words.begin() + 1, words.end(), UpperCased(parameter)) != words.end())
      return true;
  }
  return false;
}

std::string ExtractAddress(const std::string& mailbox) {
  const std::size_t open = mailbox.find('<');
  if (open == std::string::npos || open == 0) return mailbox;
  const std::size_t close = mailbox.find('>', open);
  if (close == std::string::npos) return mailbox;
  return mailbox.substr(open, close - open + 1);
}

}  // namespace telwire
