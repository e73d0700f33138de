#include "telwire/SmtpSock.h"

#include "smtp/MailData.h"
#include "smtp/SmtpAuth.h"
#include "smtp/SmtpEnvelope.h"
#include "smtp/SmtpHello.h"
#include "telwire/CommandDialogue.h"

namespace telwire {
namespace {

constexpr Port kSmtpPort = 25;
constexpr Port kSubmissionsPort = 465;  // RFC 8314 7.3
constexpr Port kSubmissionPort = 587;   // RFC 6409
constexpr const char* kNotFound = "Server not found";

// The SMTP client's control connection, one for the whole run. Its connect and close are the
// window's own (no QUIT, the return codes); each step between them is the engine's.
CommandDialogue server{ReplyRule::Smtp};
// The lines of the last EHLO reply.
std::vector<std::string> ehloReply;

// The body in the engine's data form, for one line write through the text channel (the trace
// shows its lines; the face streams its mail in pieces instead): CR LF follows the body's last
// character whether or not it ended with one, and that last line break is left to SendLine.
std::string BodyLine(const std::string& bodyText) {
  smtp::DataForm data;
  data.Add(bodyText);
  data.Add("\r\n");
  std::string& line = data.Bytes();
  line.resize(line.size() - 2);
  return std::move(line);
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
  if (!NoteConnectionFailure(server)) return false;
  CloseStream(server.output);
  return true;
}

}  // namespace

SocketHandle SmtpConnect(const std::string& host) {
  return ConnectDialogue(
      server, host,
      {.port = kSmtpPort,
       .greetingLimit = SmtpTimeLimits().greeting,
       .afterGreeting = [] { return smtp::SayHelo(server, SmtpClientDomain).ok(); },
       .notReached = kNotFound});
}

SocketHandle SmtpConnectSecure(const std::string& host, SmtpSecurity security,
                               const TlsOptions& tls) {
  ehloReply.clear();
  const bool implicit = security == SmtpSecurity::kImplicitTls;
  return ConnectDialogue(
      server, host,
      {.port = implicit ? kSubmissionsPort : kSubmissionPort,
       .greetingLimit = SmtpTimeLimits().greeting,
       .tls = implicit ? Security::Implicit : Security::Upgrade,
       .upgrade = {smtp::kStartTls, kPositiveCompletion},
       .afterGreeting = [] { return smtp::SayEhlo(server, SmtpClientDomain, ehloReply).ok(); },
       .offered = [] { return smtp::Offers(ehloReply, smtp::kStartTls); },
       .notOffered = smtp::kStartTlsNotOffered,
       .notReached = kNotFound},
      tls);
}

bool SmtpAuthenticate(const std::string& user, const std::string& password) {
  SmtpLogin way = SmtpLogin::Strongest;
  if (Outcome chosen = smtp::ChooseLogin(server, ehloReply, SmtpLogin::Strongest, way); !chosen) {
    server.lastReply = chosen.message;  // nothing was sent: the reason is the client's
    return false;
  }
  return smtp::LogIn(server, way, user, password).ok();
}

bool SmtpMailFrom(const std::string& sender) {
  if (RefuseLineBreak(server, sender, "sender")) return false;
  return smtp::NameSender(server, sender, {}, smtp::SenderForm::BlankAfterColon).ok();
}

bool SmtpRcptTo(const std::string& recipient) {
  if (RefuseLineBreak(server, recipient, "recipient")) return false;
  return smtp::NameRecipient(server, recipient).ok();
}

bool SmtpBeginData(const std::string& sender, const std::string& recipient,
                   const std::string& subject) {
  // The three texts go into header lines whole; a line break would add lines of its own.
  if (RefuseLineBreak(server, sender, "sender") ||
      RefuseLineBreak(server, recipient, "recipient") ||
      RefuseLineBreak(server, subject, "subject")) {
    return false;
  }
  if (!smtp::StartData(server)) return false;
  // The mail tab's fixed header, a line write each; the face's mails carry headers of their own.
  SendLine(server, "From: " + sender);
  SendLine(server, "To: " + recipient);
  SendLine(server, "Subject: " + subject);
  SendLine(server, "Content-Type: text/plain; charset=ISO-8859-1");
  // The header text ends with its own CR LF, so the empty line that ends the header follows.
  SendLine(server, "Content-Transfer-Encoding: 8bit\r\n");
  // The first line of the body as the recipient sees it.
  SendLine(server, "");
  return true;
}

bool SmtpEndData() {
  smtp::DataForm nothingLeft;
  const Outcome taken = smtp::EndData(server, nothingLeft, smtp::EndMark::AsCommandLine);
  // The reply to the final "." ends the exchange: the close does not wait long for the server.
  if (!taken.serverReply.empty()) MarkExchangeComplete(server.output.handle);
  // No closing command: the connection ends here, whatever the server said.
  CloseStream(server.output);
  return taken.ok();
}

bool SmtpSendMessage(const std::string& sender, const std::string& recipient,
                     const std::string& subject, const std::string& bodyText) {
  if (!SmtpBeginData(sender, recipient, subject)) return false;
  // The body is a bulk transfer: bounded by the low-speed limit, not by one wait per send.
  EnableLowSpeedLimit(server.output.handle);
  SendLine(server, BodyLine(bodyText));
  if (BodyBrokeOff()) return false;
  return SmtpEndData();
}

bool SmtpSendMessage(const std::string& sender, const std::string& recipient,
                     const std::string& subject, const std::vector<std::string>& bodyLines) {
  return SmtpSendMessage(sender, recipient, subject, JoinLines(bodyLines));
}

void SmtpClose() { CloseStream(server.output); }

std::string SmtpLastReply() { return LastReply(server); }

bool EhloOffers(const std::vector<std::string>& replyLines, const std::string& keyword,
                const std::string& parameter) {
  return smtp::Offers(replyLines, keyword, parameter);
}

std::string ExtractAddress(const std::string& mailbox) {
  const std::size_t open = mailbox.find('<');
  if (open == std::string::npos || open == 0) return mailbox;
  const std::size_t close = mailbox.find('>', open);
  if (close == std::string::npos) return mailbox;
  return mailbox.substr(open, close - open + 1);
}

}  // namespace telwire
