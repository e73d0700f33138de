#include "telwire/Transcript.h"

#include <cctype>
#include <cstdio>

#include "telwire/CommandDialogue.h"
#include "telwire/Exception.h"
#include "telwire/FtpSock.h"

namespace telwire {
namespace {

constexpr std::size_t kExplanationColumn = 44;
constexpr const char* kMask = "****";

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The command word of a line: up to its first blank, in upper case.
std::string Verb(const std::string& line) { return Upper(line.substr(0, line.find(' '))); }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return Upper(text.substr(0, prefix.size())) == Upper(prefix);
}

std::string Format(const char* prefix, const std::string& wire, const std::string& explanation) {
  // An empty line shows as the prefix alone, with no blank behind it.
  std::string line = wire.empty() ? prefix : prefix + (" " + VisibleBytes(wire));
  if (explanation.empty()) return line;
  line.resize(std::max(line.size(), kExplanationColumn), ' ');
  return line + "  # " + explanation;
}

// "127.0.0.1:21", "[::1]:21" (RFC 3986 3.2.2).
std::string Endpoint(const std::string& address, std::int64_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

char Code(const std::string& line) { return line.empty() ? '?' : line[0]; }

// What any reply of a numbered protocol says by its first digit (RFC 5321 4.2.1, RFC 959 4.2).
std::string ByCode(const std::string& line, const std::string& rfc) {
  switch (Code(line)) {
    case '1': return "preliminary: the action is under way (" + rfc + ")";
    case '2': return "done (" + rfc + ")";
    case '3': return "more is needed (" + rfc + ")";
    case '4': return "refused for now, a transient failure (" + rfc + "); the client stops";
    case '5': return "refused (" + rfc + "); the client stops";
    default: return "not a reply this client understands; it stops";
  }
}

// The "(N bytes)" that many servers put in their 150 reply.
std::string AnnouncedSize(const std::string& line) {
  const std::size_t open = line.rfind('(');
  const std::size_t words = line.find(" bytes)", open == std::string::npos ? 0 : open);
  if (open == std::string::npos || words == std::string::npos || words == open + 1) return "";
  const std::string digits = line.substr(open + 1, words - open - 1);
  for (const char c : digits)
    if (c < '0' || c > '9') return "";
  return digits;
}

}  // namespace

// Makes control bytes readable, the range 0x80 to 0x9F included, so that bytes from the server
// cannot steer a terminal: 0x1B becomes the four characters \x1B. Bytes from 0xA0 up pass
// unchanged.
std::string VisibleBytes(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  for (const char c : bytes) {
    // With a signed char, 0x9B would be negative: it would pass for a byte below 0x20 and print as
    // FFFFFF9B.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::vector<std::string> Transcript::Explain(const TraceEvent& event) {
  std::vector<std::string> lines;
  switch (event.kind) {
    case TraceKind::Connected: lines.push_back("* " + ExplainConnected(event)); break;
    case TraceKind::NoConnection:
      lines.push_back("* cannot connect to " + VisibleBytes(event.text) + ":" +
                      std::to_string(event.number));
      break;
    case TraceKind::Sent: {
      // One sent text may hold several lines (a mail's body): each is explained on its own.
      const std::string text(event.text);
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        const std::string explanation = ExplainSent(line);
        lines.push_back(Format("C:", line, explanation));
        if (end == std::string::npos) break;
        start = end + 2;
      }
      break;
    }
    case TraceKind::Received: {
      const std::string line(event.text);
      lines.push_back(Format("S:", line, ExplainReceived(line)));
      break;
    }
    case TraceKind::InputLimited:
      if (event.number == 0) {
        lines.push_back("* the server sent too much: the rest of its input is cut off");
      } else if (protocol_ == TranscriptProtocol::Http) {
        lines.push_back("* the body ends after " + std::to_string(event.number) +
                        " bytes, its Content-Length (RFC 9112 6.3), not at the server's "
                        "close: the connection was asked to stay open");
      }
      break;
    case TraceKind::InputEnded: {
      const auto failure = static_cast<ConnectionFailure>(event.number);
      lines.push_back(failure == ConnectionFailure::None
                          ? "* the server closed the connection: nothing more comes from it"
                          : "* " + ConnectionFailureText(failure) + ": the client stops waiting");
      break;
    }
    case TraceKind::Closed: lines.push_back("* " + ExplainClosed(event.socket)); break;
    case TraceKind::TlsHandshake: lines.push_back("* TLS: " + VisibleBytes(event.text)); break;
  }
  return lines;
}

std::string Transcript::ExplainConnected(const TraceEvent& event) {
  const std::string where = Endpoint(std::string(event.text), event.number);
  // Only FTP has a second connection: one made while the control connection is open carries data.
  // Any other starts a new session, so the next reply is taken as a greeting and no old command is
  // matched to it.
  if (control_ <= 0 || protocol_ != TranscriptProtocol::Ftp) {
    control_ = event.socket;
    server_ = std::string(event.text);
    greeted_ = false;
    command_.clear();
    return "connected to " + where;
  }
  data_ = event.socket;
  return "data connection to " + where + ", the control connection's server";
}

std::string Transcript::ExplainClosed(SocketHandle socket) {
  // Zero means no data connection, hence the second test: without it a socket of 0 would match.
  if (socket == data_ && data_ > 0) {
    data_ = 0;
    return storing_ ? "data connection closed: this tells the server the file is whole "
                      "(RFC 959 3.3); the completion reply comes next"
                    : "data connection closed; the completion reply comes next";
  }
  // With control_ at 0, the next FTP connection counts as a control connection again.
  if (socket == control_) control_ = 0;
  return "connection closed";
}

std::string Transcript::ExplainSent(std::string& line) {
  switch (protocol_) {
    case TranscriptProtocol::Http:
      if (StartsWith(line, "GET ")) return "request line: method, target, version (RFC 1945 5.1)";
      if (line.empty())
        return "an empty line ends the request (RFC 1945 4.1); the response follows";
      if (StartsWithNoCase(line, "Host:"))
        return "the server's name, for servers that host several (RFC 9112 3.2)";
      if (StartsWithNoCase(line, "Connection: Keep-Alive"))
        return "asks to keep the connection open: the body then ends at its Content-Length";
      if (StartsWithNoCase(line, "Accept:")) return "any media type will do";
      if (StartsWithNoCase(line, "Accept-Language:")) return "the languages preferred";
      if (StartsWithNoCase(line, "User-Agent:")) return "the client's name";
      return "a request header line";
    case TranscriptProtocol::Smtp: return ExplainSmtpSent(line);
    case TranscriptProtocol::Ftp: return ExplainFtpSent(line);
    case TranscriptProtocol::Pop3: return ExplainPopSent(line);
  }
  return "";
}

std::string Transcript::ExplainReceived(const std::string& line) {
  switch (protocol_) {
    case TranscriptProtocol::Http: return ExplainHttpReceived(line);
    case TranscriptProtocol::Smtp: return ExplainSmtpReply(line);
    case TranscriptProtocol::Ftp: return ExplainFtpReply(line);
    case TranscriptProtocol::Pop3: return ExplainPopReceived(line);
  }
  return "";
}

// --- HTTP -------------------------------------------------------------------------------------

std::string Transcript::ExplainHttpReceived(const std::string& line) {
  if (inBody_) {
    if (bodyShown_) return "";
    bodyShown_ = true;
    return "the body: its lines run together, their line ends dropped";
  }
  if (!greeted_) {
    greeted_ = true;
    if (!StartsWith(line, "HTTP/")) return "not a status line: the client reads on all the same";
    return "status line: version, code, reason (RFC 9112 4); the client does not judge it";
  }
  if (line.empty()) {
    inBody_ = true;
    return "an empty line ends the header (RFC 9112 2.1); the body follows";
  }
  if (StartsWithNoCase(line, "Content-Length:"))
    return "the body's size in bytes (RFC 9110 8.6): the body ends there";
  if (StartsWithNoCase(line, "Transfer-Encoding:"))
    return "the client does not decode it: the body comes as it crosses, until the close";
  if (StartsWithNoCase(line, "Connection:")) return "whether the server keeps the connection open";
  return "a header field (RFC 9110 5)";
}

// --- SMTP -------------------------------------------------------------------------------------

std::string Transcript::ExplainSmtpSent(std::string& line) {
  if (inData_) {
    if (line == ".") {
      inData_ = false;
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
        return "header: plain text in ISO-8859-1 (RFC 2045 5)";
      if (StartsWithNoCase(line, "Content-Transfer-Encoding:"))
        return "header: 8-bit bytes as they are (RFC 2045 6)";
      return "a header line";
    }
    if (StartsWith(line, "."))
      return "dot-stuffed: a line beginning with \".\" gets one more in front (RFC 5321 4.5.2); "
             "the server takes it off";
    if (bodyShown_) return "";
    bodyShown_ = true;
    return "the body, line by line";
  }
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
    const std::size_t blank = line.find(' ', 5);
    if (blank != std::string::npos) line = line.substr(0, blank + 1) + kMask;
    return "logs in (RFC 4954 4); the credentials are masked here";
  }
  return "";
}

bool Transcript::ContinuesReply(const std::string& line) {
  if (replyFirst_.empty()) replyFirst_ = line;
  if (!EndsReply(replyFirst_, line)) return true;
  replyFirst_.clear();
  return false;
}

// What a line of the reply to EHLO offers, when it names an extension this transcript knows.
std::string SmtpExtension(const std::string& line) {
  const std::string keyword = Verb(line.size() > 4 ? line.substr(4) : "");
  if (keyword == "STARTTLS") return "the server offers TLS (RFC 3207 4)";
  if (keyword == "AUTH") return "the ways of logging in that the server takes (RFC 4954 3)";
  if (keyword == "SIZE") return "the largest mail the server takes, in bytes (RFC 1870)";
  if (keyword == "8BITMIME") return "the server takes 8-bit bodies (RFC 6152)";
  if (keyword == "SMTPUTF8") return "the server takes UTF-8 addresses (RFC 6531)";
  return "";
}

std::string Transcript::ExplainSmtpReply(const std::string& line) {
  if (ContinuesReply(line)) {
    if (command_ == "EHLO" && line == replyFirst_)
      return "the server names itself; the extensions it offers follow (RFC 5321 4.1.1.1)";
    const std::string extension = command_ == "EHLO" ? SmtpExtension(line) : "";
    if (!extension.empty()) return extension;
    return "one line of several: the reply goes on (RFC 5321 4.2.1)";
  }
  const char code = Code(line);
  const std::string command = greeted_ ? command_ : "";
  greeted_ = true;
  maskingAuth_ = command == "AUTH" && code == '3';
  if (command.empty())
    return code == '2' ? "the greeting: the server is ready (RFC 5321 4.2)"
                       : "the server does not greet: the client closes";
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
    inData_ = true;
    inDataHeader_ = true;
    bodyShown_ = false;
    return "go ahead: the header and body follow, a lone \".\" ends them (RFC 5321 4.1.1.4)";
  }
  if (code == '3' && command == "AUTH") return "the server asks for the next answer (RFC 4954 4)";
  return ByCode(line, "RFC 5321 4.2.1");
}

// --- FTP --------------------------------------------------------------------------------------

std::string Transcript::ExplainFtpSent(std::string& line) {
  command_ = Verb(line);
  if (command_ == "USER") return "the user name (RFC 959 4.1.1)";
  if (command_ == "PASS") {
    line = "PASS " + std::string(kMask);
    return "the password, masked here (RFC 959 4.1.1)";
  }
  if (command_ == "TYPE") return "binary: the file crosses byte for byte (RFC 959 3.1.1.3)";
  if (command_ == "PASV") return "the server is to listen for the data connection (RFC 959 4.1.2)";
  if (command_ == "EPSV") return "the same, the reply naming the port alone (RFC 2428 3)";
  if (command_ == "STOR" || command_ == "RETR") {
    storing_ = command_ == "STOR";
    return std::string(storing_ ? "stores" : "retrieves") + " the file named (RFC 959 4.1.3); " +
           "its bytes cross the data connection";
  }
  if (command_ == "AUTH") return "asks to go over to TLS (RFC 4217 4)";
  if (command_ == "PBSZ") return "no buffer size: TLS frames the data (RFC 4217 8)";
  if (command_ == "PROT") return "the data connections are protected too (RFC 4217 9)";
  if (command_ == "QUIT") return "logs out (RFC 959 4.1.1); its reply is not judged";
  return "";
}

std::string Transcript::ExplainFtpReply(const std::string& line) {
  if (ContinuesReply(line)) return "one line of several: the reply goes on (RFC 959 4.2)";
  const char code = Code(line);
  const std::string command = greeted_ ? command_ : "";
  greeted_ = true;
  if (command.empty())
    return code == '2' ? "the greeting: the server is ready; next USER"
                       : "the server does not greet: the client closes";
  if (command == "USER" && code == '3') return "the user is known; next the password";
  if (command == "PASS" && code == '2') return "logged in";
  if (command == "TYPE" && code == '2') return "binary from now on";
  if (command == "PASV" && code == '2') {
    try {
      Port port = 0;
      if (!PassivePort(line, port)) return "no address in the reply: the transfer fails";
      return "the data port is p1 * 256 + p2 = " + std::to_string(port) +
             "; the client connects to " + Endpoint(server_, port) +
             ", the control connection's server: the host in the reply is ignored (RFC 2577 3)";
    } catch (const EConvertError& error) {
      return "a number in it is no integer (" + error.Message() + "): the transfer fails";
    }
  }
  if (command == "PASV" && code == '5')
    return "PASV refused for good: the client asks for EPSV instead (RFC 2428 3)";
  if (command == "EPSV" && code == '2') {
    Port port = 0;
    if (!ExtendedPassivePort(line, port)) return "no port in the reply: the transfer fails";
    return "the data port is " + std::to_string(port) + "; the client connects to " +
           Endpoint(server_, port) + ", the control connection's server (RFC 2428 3)";
  }
  if ((command == "STOR" || command == "RETR") && code == '1') {
    const std::string size = AnnouncedSize(line);
    return std::string("the server ") + (storing_ ? "takes" : "sends") +
           " the file over the data connection" +
           (size.empty() ? "" : "; it announces " + size + " bytes");
  }
  if ((command == "STOR" || command == "RETR") && code == '2')
    return "the transfer is complete (RFC 959 4.2)";
  if (command == "QUIT") return "goodbye; the client closes";
  if (command == "AUTH" && code == '2') return "go ahead: TLS starts now (RFC 4217 4)";
  return ByCode(line, "RFC 959 4.2");
}

// --- POP3 -------------------------------------------------------------------------------------

std::string Transcript::ExplainPopSent(std::string& line) {
  command_ = Verb(line);
  if (command_ == "USER") return "the mailbox's user name (RFC 1939 7)";
  if (command_ == "PASS") {
    line = "PASS " + std::string(kMask);
    return "the password, masked here (RFC 1939 7)";
  }
  if (command_ == "STAT") return "asks for the message count and size (RFC 1939 5)";
  if (command_ == "RETR") return "asks for the message whole (RFC 1939 5)";
  if (command_ == "STLS") return "asks to go over to TLS (RFC 2595 4)";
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
  greeted_ = true;
  if (command.empty())
    return positive ? "the greeting: the server is ready (RFC 1939 4); next USER"
                    : "the server does not greet: the client closes";
  if (!positive) return "refused (RFC 1939 3)";
  if (command == "USER") return "next the password";
  if (command == "PASS") return "logged in: the mailbox is this session's (RFC 1939 4)";
  if (command == "STAT") {
    unsigned long count = 0, octets = 0;
    if (std::sscanf(line.c_str(), "+OK %lu %lu", &count, &octets) == 2)
      return std::to_string(count) + " messages, " + std::to_string(octets) +
             " octets in all (RFC 1939 5)";
    return "the count is the number after the first blank (RFC 1939 5)";
  }
  if (command == "RETR") {
    inMessage_ = true;
    bodyShown_ = false;
    const std::size_t octets = line.find(" octets");
    const std::size_t number = line.rfind(' ', octets == std::string::npos ? 0 : octets - 1);
    const std::string size = octets == std::string::npos || number == std::string::npos
                                 ? ""
                                 : line.substr(number + 1, octets - number - 1);
    return "the message follows, up to a line holding a lone \".\" (RFC 1939 3)" +
           (size.empty() ? std::string() : "; " + size + " octets announced");
  }
  if (command == "STLS") return "go ahead: TLS starts now (RFC 2595 4)";
  if (command == "QUIT") return "goodbye; the client closes";
  return "";
}

}  // namespace telwire
