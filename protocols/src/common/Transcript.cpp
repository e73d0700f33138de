#include "telwire/Transcript.h"

#include <cstdio>
#include <utility>

#include "common/TranscriptText.h"
#include "telwire/FailureText.h"
#include "telwire/ReplyRule.h"

namespace telwire {

using namespace transcript;

std::string VisibleBytes(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  for (const char c : bytes) {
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
  // A reply whose explanation names what the client did next waits for the next event.
  if (!held_.empty()) {
    const std::string explanation = ExplainHeld(event);
    lines.push_back(Format("S:", std::exchange(held_, {}), explanation));
  }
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
        // The client said the line is secret: it shows as the client gave it.
        if (!masked_.empty()) line = std::exchange(masked_, std::string());
        lines.push_back(Format("C:", line, explanation));
        if (end == std::string::npos) break;
        start = end + 2;
      }
      break;
    }
    case TraceKind::Received: {
      std::string line(event.text);
      const std::string explanation = ExplainReceived(line);  // may mask the line
      if (holding_) {
        holding_ = false;
        held_ = line;
        break;
      }
      lines.push_back(Format("S:", line, explanation));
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
    case TraceKind::Note:
      for (std::string& told : ExplainNote(event)) lines.push_back(std::move(told));
      break;
  }
  return lines;
}

std::vector<std::string> Transcript::ExplainNote(const TraceEvent& event) {
  told_ = true;
  if (event.note == TraceNote::Masked) {
    masked_ = std::string(event.text);
    return {};
  }
  if (event.note == TraceNote::ReplyEnded) {
    // The client's own rule ended the reply: what the transcript followed of it ends too.
    replyFirst_.clear();
    return {};
  }
  switch (protocol_) {
    case TranscriptProtocol::Http: return ExplainHttpNote(event);
    case TranscriptProtocol::Smtp: return ExplainSmtpNote(event);
    case TranscriptProtocol::Ftp: return ExplainFtpNote(event);
    case TranscriptProtocol::Pop3: return ExplainPopNote(event);
  }
  return {};
}

std::string Transcript::ExplainConnected(const TraceEvent& event) {
  const std::string where = Endpoint(std::string(event.text), event.number);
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
  if (socket == data_ && data_ > 0) {
    data_ = 0;
    return storing_ ? "data connection closed: this tells the server the file is whole "
                      "(RFC 959 3.3); the completion reply comes next"
                    : "data connection closed; the completion reply comes next";
  }
  if (socket == control_) control_ = 0;
  return "connection closed";
}

std::string Transcript::ExplainSent(std::string& line) {
  switch (protocol_) {
    case TranscriptProtocol::Http: return ExplainHttpSent(line);
    case TranscriptProtocol::Smtp: return ExplainSmtpSent(line);
    case TranscriptProtocol::Ftp: return ExplainFtpSent(line);
    case TranscriptProtocol::Pop3: return ExplainPopSent(line);
  }
  return "";
}

std::string Transcript::ExplainReceived(std::string& line) {
  switch (protocol_) {
    case TranscriptProtocol::Http: return ExplainHttpReceived(line);
    case TranscriptProtocol::Smtp: return ExplainSmtpReply(line);
    case TranscriptProtocol::Ftp: return ExplainFtpReply(line);
    case TranscriptProtocol::Pop3: return ExplainPopReceived(line);
  }
  return "";
}

bool Transcript::ContinuesReply(const std::string& line) {
  // Where a reply ends is the client's own rule for the protocol.
  const ReplyRule rule = protocol_ == TranscriptProtocol::Smtp  ? ReplyRule::Smtp
                         : protocol_ == TranscriptProtocol::Ftp ? ReplyRule::Ftp
                                                                : ReplyRule::SingleLine;
  if (replyFirst_.empty()) replyFirst_ = line;
  if (!EndsReply(rule, replyFirst_, line)) return true;
  replyFirst_.clear();
  return false;
}

}  // namespace telwire
