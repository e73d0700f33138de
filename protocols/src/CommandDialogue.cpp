#include "telwire/CommandDialogue.h"

namespace telwire {
namespace {

constexpr std::size_t kCodeLength = 3;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "ddd-": the first line of a reply that goes on over more lines (RFC 959 4.2).
bool OpensMultiLineReply(const std::string& line) {
  return line.size() > kCodeLength && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
         line[kCodeLength] == '-';
}

}  // namespace

bool EndsReply(const std::string& firstLine, const std::string& line) {
  // RFC 959 4.2: the lines between may be free text (an FTP server's welcome file, say); only
  // the code and a blank end the reply.
  if (OpensMultiLineReply(firstLine)) {
    return line.size() > kCodeLength &&
           line.compare(0, kCodeLength, firstLine, 0, kCodeLength) == 0 && line[kCodeLength] == ' ';
  }
  // RFC 5321 4.2.1: "-" in fourth place marks a line that is not the last.
  return line.size() <= kCodeLength || line[kCodeLength] != '-';
}

namespace {

std::string ReadReplyInto(CommandDialogue& dialogue, std::vector<std::string>* lines) {
  std::string line, firstLine;
  std::size_t total = 0;
  for (bool first = true;; first = false) {
    const bool whole = ReceiveBoundedLine(dialogue.input, kReplyLineLimit, line);
    total += line.size();
    if (!whole || total > kReplyLimit) {
      // Too much for one reply: end it as a broken connection ends it.
      LimitInput(dialogue.input, 0);
      dialogue.lastReply = kTooMuchReply;
      if (lines) lines->clear();
      return "";
    }
    if (lines && !line.empty()) lines->push_back(line);
    if (first) firstLine = line.substr(0, kCodeLength + 1);
    // An empty line inside a multi-line reply may be text of the reply, or the end of input.
    if (EndsReply(firstLine, line) || (line.empty() && InputExhausted(dialogue.input))) break;
  }
  dialogue.lastReply = line;
  return line;
}

// Ends a secure connect that did not get TLS: the reason stays as the last reply.
SocketHandle RefuseWithoutTls(CommandDialogue& dialogue, SocketHandle socket,
                              const std::string& reason) {
  if (!reason.empty()) dialogue.lastReply = reason;
  GracefulClose(socket);
  return kTlsRefused;
}

}  // namespace

std::string ReadReply(CommandDialogue& dialogue) { return ReadReplyInto(dialogue, nullptr); }

std::string ReadReplyLines(CommandDialogue& dialogue, std::vector<std::string>& lines) {
  lines.clear();
  return ReadReplyInto(dialogue, &lines);
}

void SendLine(CommandDialogue& dialogue, const std::string& text) {
  TransmitLine(dialogue.output, text);
}

char ReplyCode(CommandDialogue& dialogue) {
  const std::string line = ReadReply(dialogue);
  return line.empty() ? '?' : line[0];
}

char SendCommand(CommandDialogue& dialogue, const std::string& text) {
  SendLine(dialogue, text);
  return ReplyCode(dialogue);
}

std::string LastReply(const CommandDialogue& dialogue) { return dialogue.lastReply; }

SocketHandle OpenDialogue(CommandDialogue& dialogue, const std::string& host, Port port,
                          char greetingCode, const std::vector<LoginCommand>& logins) {
  const SocketHandle socket = OpenTcpConnection(host, port);
  if (socket <= 0) return socket;
  AttachTextChannel(socket, dialogue.input, dialogue.output);
  if (ReplyCode(dialogue) != greetingCode) {
    GracefulClose(socket);
    return kGreetingRefused;
  }
  for (const LoginCommand& login : logins) {
    if (SendCommand(dialogue, login.text) != login.code) {
      GracefulClose(socket);
      return kLoginRefused;
    }
  }
  return socket;
}

SocketHandle OpenSecureDialogue(CommandDialogue& dialogue, const std::string& host, Port port,
                                char greetingCode, const std::string& upgradeCommand,
                                char upgradeCode, const std::vector<LoginCommand>& logins,
                                const TlsOptions& tls) {
  const SocketHandle socket = OpenTcpConnection(host, port);
  if (socket <= 0) return socket;
  const bool implicit = upgradeCommand.empty();
  if (implicit && !StartTls(socket, host, tls))
    return RefuseWithoutTls(dialogue, socket, TlsFailure(socket));
  AttachTextChannel(socket, dialogue.input, dialogue.output);
  if (ReplyCode(dialogue) != greetingCode) {
    GracefulClose(socket);
    return kGreetingRefused;
  }
  if (!implicit) {
    // The server's refusal is the reason; nothing goes on in the clear.
    if (SendCommand(dialogue, upgradeCommand) != upgradeCode)
      return RefuseWithoutTls(dialogue, socket, "");
    if (!UpgradeDialogue(dialogue, host, tls)) return RefuseWithoutTls(dialogue, socket, "");
  }
  for (const LoginCommand& login : logins) {
    if (SendCommand(dialogue, login.text) != login.code) {
      GracefulClose(socket);
      return kLoginRefused;
    }
  }
  return socket;
}

bool UpgradeDialogue(CommandDialogue& dialogue, const std::string& host, const TlsOptions& tls) {
  if (StartTlsOnChannel(dialogue.input, host, tls)) return true;
  dialogue.lastReply = TlsFailure(dialogue.input.handle);
  return false;
}

bool RefuseLineBreak(CommandDialogue& dialogue, const std::string& text, const std::string& field) {
  if (text.find_first_of("\r\n") == std::string::npos) return false;
  dialogue.lastReply = "The " + field + " holds a line break";
  return true;
}

}  // namespace telwire
