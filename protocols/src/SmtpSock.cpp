#include "telwire/SmtpSock.h"

#include "telwire/CommandDialogue.h"
#include "telwire/LineBreaks.h"

namespace telwire {
namespace {

constexpr Port kSmtpPort = 25;

// The SMTP client's control connection, one for the whole run.
CommandDialogue smtp;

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

// The path of MAIL FROM and RCPT TO: the mailbox's address, in the angle brackets that
// RFC 5321 4.1.2 requires where it has none of its own. An empty one is the null path "<>".
std::string MailPath(const std::string& mailbox) {
  const std::string address = ExtractAddress(mailbox);
  if (!address.empty() && address[0] == '<') return address;
  return "<" + address + ">";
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

SocketHandle SmtpConnect(const std::string& host) {
  smtp.lastReply = "Server not found";
  return OpenDialogue(smtp, host, kSmtpPort, kPositiveCompletion,
                      {{"HELO " + SmtpClientDomain, kPositiveCompletion}});
}

bool SmtpMailFrom(const std::string& sender) {
  if (RefuseLineBreak(smtp, sender, "sender")) return false;
  return SendCommand(smtp, "MAIL FROM: " + MailPath(sender)) == kPositiveCompletion;
}

bool SmtpRcptTo(const std::string& recipient) {
  if (RefuseLineBreak(smtp, recipient, "recipient")) return false;
  return SendCommand(smtp, "RCPT TO:" + MailPath(recipient)) == kPositiveCompletion;
}

bool SmtpBeginData(const std::string& sender, const std::string& recipient,
                   const std::string& subject) {
  // The three texts go into header lines whole; a line break would add lines of its own.
  if (RefuseLineBreak(smtp, sender, "sender") || RefuseLineBreak(smtp, recipient, "recipient") ||
      RefuseLineBreak(smtp, subject, "subject")) {
    return false;
  }
  if (SendCommand(smtp, "DATA") != kPositiveIntermediate) return false;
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
  const char code = SendCommand(smtp, ".");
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

std::string ExtractAddress(const std::string& mailbox) {
  const std::size_t open = mailbox.find('<');
  if (open == std::string::npos || open == 0) return mailbox;
  const std::size_t close = mailbox.find('>', open);
  if (close == std::string::npos) return mailbox;
  return mailbox.substr(open, close - open + 1);
}

}  // namespace telwire
