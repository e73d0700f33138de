// The transcript of an SMTP submission.
#include "common/TranscriptText.h"
#include "smtp/SmtpHello.h"
#include "telwire/Transcript.h"

namespace telwire {

using namespace transcript;

// Reached from the client's note or, in a trace without notes, from the go-ahead reply to DATA.
// Each mail starts again in its header, with the body not yet explained.
void Transcript::StartData() {
  inData_ = true;
  inDataHeader_ = true;
  bodyShown_ = false;
}

std::vector<std::string> Transcript::ExplainSmtpNote(const TraceEvent& event) {
  if (event.note == TraceNote::DataStarted) StartData();
  return {};
}

// Takes the line by reference because a secret is masked in place. Mail data is looked at before
// any command, so a body line reading "QUIT" is not taken for one.
std::string Transcript::ExplainSmtpSent(std::string& line) {
  if (inData_) {
    // Tested ahead of the dot-stuffing below: "." ends the data, while ".." is a stuffed body
    // line.
    if (line == ".") {
      inData_ = false;
      // Stands in for a command, so that the next reply is explained as the answer to the mail and
      // not to DATA.
      command_ = ".";
      return "a lone \".\" ends the mail data (RFC 5321 4.1.1.4)";
    }
    if (inDataHeader_) {
      if (line.empty()) {
        inDataHeader_ = false;
        return "an empty line ends the header (RFC 5322 2.1); the body follows";
      }
      if (StartsWithNoCase(line, "From:")) return "header: the sender as given (RFC 5322 3.6.2)";
      if (StartsWithNoCase(line, "To:")) return "header: the recipient as given (RFC 5322 3.6.3)";
      if (StartsWithNoCase(line, "Subject:")) return "header: the subject (RFC 5322 3.6.5)";
      if (StartsWithNoCase(line, "Content-Type:"))
        return line.find("ISO-8859-1") != std::string::npos
                   ? "header: plain text in ISO-8859-1 (RFC 2045 5)"
                   : "header: what the content is (RFC 2045 5)";
      if (StartsWithNoCase(line, "Content-Transfer-Encoding:"))
        return line.find("8bit") != std::string::npos
                   ? "header: 8-bit bytes as they are (RFC 2045 6)"
                   : "header: how the content is encoded (RFC 2045 6)";
      // Continuation lines of a folded header field end up here too.
      return "a header line";
    }
    if (StartsWith(line, "."))
      return "dot-stuffed: a line beginning with \".\" gets one more in front (RFC 5321 4.5.2); "
             "the server takes it off";
    // Only the first body line that is not dot-stuffed gets the general explanation; the later
    // ones stay without, so a long body does not repeat it.
    if (bodyShown_) return "";
    bodyShown_ = true;
    return "the body, line by line";
  }
  // The answer is hidden whole, and command_ stays "AUTH", so the reply that follows is still read
  // as part of the login.
  if (maskingAuth_) {
    line = kMask;
    return "an AUTH answer, masked here (RFC 4954 4)";
  }
  command_ = Verb(line);
  if (command_ == "HELO") return "the client names itself (RFC 5321 4.1.1.1)";
  if (command_ == "EHLO")
    return "the client names itself and asks for the extensions (RFC 5321 4.1.1.1)";
  if (command_ == "MAIL") return "the sender, the reverse-path (RFC 5321 4.1.1.2)";
  if (command_ == "RCPT") return "the recipient, the forward-path (RFC 5321 4.1.1.3)";
  if (command_ == "DATA") return "the mail comes next (RFC 5321 4.1.1.4)";
  if (command_ == "STARTTLS") return "asks to go over to TLS (RFC 3207 4)";
  if (command_ == "QUIT") return "ends the session (RFC 5321 4.1.1.10)";
  if (command_ == "AUTH") {
    // Searching from 5 skips the blank after "AUTH", so the one found follows the mechanism: "AUTH
    // PLAIN abc" has it at 10, keeps "AUTH PLAIN " and masks the rest. "AUTH LOGIN" has no second
    // blank and stays as it is.
    const std::size_t blank = line.find(' ', 5);
    if (blank != std::string::npos) line = line.substr(0, blank + 1) + kMask;
    return "logs in (RFC 4954 4); the credentials are masked here";
  }
  return "";
}

// What a line of the reply to EHLO offers, when it names an extension this transcript knows:
// the keyword as the client reads it.
namespace {

std::string SmtpExtension(const std::string& line) {
  const std::string keyword = smtp::ExtensionKeyword(line);
  if (keyword == "STARTTLS") return "the server offers TLS (RFC 3207 4)";
  if (keyword == "AUTH") return "the ways of logging in that the server takes (RFC 4954 3)";
  if (keyword == "SIZE") return "the largest mail the server takes, in bytes (RFC 1870)";
  if (keyword == "8BITMIME") return "the server takes 8-bit bodies (RFC 6152)";
  if (keyword == "SMTPUTF8") return "the server takes UTF-8 addresses (RFC 6531)";
  return "";
}

}  // namespace

std::string Transcript::ExplainSmtpReply(const std::string& line) {
  // The server answers only once the data has ended: the client told the trace where it began,
  // and what it sent of it may not be in the trace (the face sends the mail untraced).
  inData_ = false;
  if (ContinuesReply(line)) {
    // The greeting line is told apart by its text, so that a domain in it is not looked up as an
    // extension.
    if (command_ == "EHLO" && line == replyFirst_)
      return "the server names itself; the extensions it offers follow (RFC 5321 4.1.1.1)";
    const std::string extension = command_ == "EHLO" ? SmtpExtension(line) : "";
    if (!extension.empty()) return extension;
    return "one line of several: the reply goes on (RFC 5321 4.2.1)";
  }
  const char code = Code(line);
  // Until a first reply has ended there is no command it could answer, so it is explained as the
  // greeting. The lines of a longer greeting return above and leave greeted_ unset until the last.
  const std::string command = greeted_ ? command_ : "";
  greeted_ = true;
  // Decided anew at the end of each reply: a code 3 to AUTH masks the next line sent, and any
  // other ending, such as 235, lifts the masking.
  maskingAuth_ = command == "AUTH" && code == '3';
  if (command.empty())
    return code == '2' ? "the greeting: the server is ready (RFC 5321 4.2)"
                       : "the server does not greet: the client closes";
  // A command not listed here, such as QUIT, falls through to the general explanation by code at
  // the end.
  if (code == '2') {
    if (command == "HELO") return "the server greets back; next the sender";
    if (command == "EHLO") return "the server greets back, its extensions above (RFC 5321 4.1.1.1)";
    if (command == "MAIL") return "the sender is accepted; next the recipient";
    if (command == "RCPT") return "the recipient is accepted; next DATA";
    if (command == ".") return "the mail is accepted; the client closes, with no QUIT";
    if (command == "AUTH") return "logged in (RFC 4954 4)";
    if (command == "STARTTLS") return "go ahead: TLS starts now (RFC 3207 4)";
  }
  if (code == '3' && command == "DATA") {
    // The client tells when its data begins; a trace without notes is followed by its shape.
    if (!told_) StartData();
    return "go ahead: the header and body follow, a lone \".\" ends them (RFC 5321 4.1.1.4)";
  }
  if (code == '3' && command == "AUTH") return "the server asks for the next answer (RFC 4954 4)";
  // Refusals arrive here as well, whatever the command, once the greeting is past.
  return ByCode(line, "RFC 5321 4.2.1");
}

}  // namespace telwire
