// The transcript of a POP3 session.
#include "common/TranscriptText.h"
#include "pop3/PopMessage.h"
#include "telwire/Transcript.h"

namespace telwire {

using namespace transcript;

void Transcript::StartMessage() {
  inMessage_ = true;
  bodyShown_ = false;
}

std::vector<std::string> Transcript::ExplainPopNote(const TraceEvent& event) {
  switch (event.note) {
    case TraceNote::RetrievalStarted: StartMessage(); break;
    case TraceNote::RetrievalEnded:
      inMessage_ = false;
      if (event.text == "cut") return {"* the message ended before its final \".\" (RFC 1939 3)"};
      break;
    default: break;
  }
  return {};
}

std::string Transcript::ExplainPopSent(std::string& line) {
  command_ = Verb(line);
  if (command_ == "USER") return "the mailbox's user name (RFC 1939 7)";
  if (command_ == "PASS") {
    line = "PASS " + std::string(kMask);
    return "the password, masked here (RFC 1939 7)";
  }
  if (command_ == "STAT") return "asks for the message count and size (RFC 1939 5)";
  if (command_ == "RETR") return "asks for the message whole (RFC 1939 5)";
  if (command_ == "TOP") return "asks for the header and the first lines of the body (RFC 1939 7)";
  if (command_ == "STLS") return "asks to go over to TLS (RFC 2595 4)";
  if (command_ == "CAPA") return "asks what the server can do (RFC 2449 5)";
  if (command_ == "AUTH") {
    const std::size_t blank = line.find(' ', 5);
    if (blank != std::string::npos) line = line.substr(0, blank + 1) + kMask;
    return "logs in by SASL (RFC 5034 4); the credentials are masked here";
  }
  if (command_ == "QUIT") return "logs out; nothing was marked deleted (RFC 1939 6)";
  return "";
}

std::string Transcript::ExplainPopReceived(const std::string& line) {
  if (inMessage_) {
    if (line == ".") {
      inMessage_ = false;
      return "a lone \".\" ends the message (RFC 1939 3)";
    }
    if (StartsWith(line, "."))
      return "byte-stuffed: the first \".\" is taken off, the line is stored without it "
             "(RFC 1939 3)";
    if (bodyShown_) return "";
    bodyShown_ = true;
    return "the message, line by line as stored";
  }
  const bool positive = StartsWith(line, "+");
  const std::string command = greeted_ ? command_ : "";
  // The lines after CAPA's "+OK" are its capabilities, one a line, up to a lone ".".
  if (command == "CAPA" && !positive && !StartsWith(line, "-")) {
    if (line == ".") return "the end of the capabilities (RFC 2449 5)";
    if (StartsWith(line, "SASL")) return "the SASL mechanisms AUTH takes (RFC 5034 6)";
    return "a capability (RFC 2449 6)";
  }
  greeted_ = true;
  if (command.empty())
    return positive ? "the greeting: the server is ready (RFC 1939 4); next USER"
                    : "the server does not greet: the client closes";
  if (!positive) return "refused (RFC 1939 3)";
  if (command == "USER") return "next the password";
  if (command == "PASS") return "logged in: the mailbox is this session's (RFC 1939 4)";
  if (command == "STAT") {
    // The count as the client reads it; the size, which the client does not read, beside it.
    const std::int32_t count = pop3::MessageCount(line);
    const std::int64_t octets = pop3::MailboxOctets(line);
    if (count >= 0 && octets >= 0)
      return std::to_string(count) + " messages, " + std::to_string(octets) +
             " octets in all (RFC 1939 5)";
    return "the count is the number after the first blank (RFC 1939 5)";
  }
  if (command == "RETR" || command == "TOP") {
    // The client tells where the message begins; a trace without notes is followed by its shape.
    if (!told_) StartMessage();
    const std::int64_t size = pop3::AnnouncedOctets(line);
    return "the message follows, up to a line holding a lone \".\" (RFC 1939 3)" +
           (size < 0 ? std::string() : "; " + std::to_string(size) + " octets announced");
  }
  if (command == "STLS") return "go ahead: TLS starts now (RFC 2595 4)";
  if (command == "CAPA") return "the capabilities follow, up to a lone \".\" (RFC 2449 5)";
  if (command == "AUTH")
    return StartsWith(line, "+OK") ? "logged in: the mailbox is this session's (RFC 5034 4)"
                                   : "go ahead: the credentials next (RFC 5034 4)";
  if (command == "QUIT") return "goodbye; the client closes";
  return "";
}

}  // namespace telwire
