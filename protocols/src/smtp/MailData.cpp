#include "smtp/MailData.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "telwire/SmtpSock.h"

namespace telwire::smtp {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// The first CR or LF of a block from a place on: each of the two is looked for once per run
// of the block, with memchr.
struct LineEnds {
  std::string_view bytes;
  std::size_t lf = std::string_view::npos, cr = std::string_view::npos;
  bool searched = false;
  std::size_t Next(std::size_t at) {
    if (!searched || lf < at) lf = Find(at, '\n');
    if (!searched || cr < at) cr = Find(at, '\r');
    searched = true;
    return std::min(lf, cr);
  }
  std::size_t Find(std::size_t at, char c) const {
    const void* found = std::memchr(bytes.data() + at, c, bytes.size() - at);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data())
                 : bytes.size();
  }
};

// Sends the bytes as they are on the dialogue's connection; false when the connection failed.
bool SendRaw(CommandDialogue& server, std::string& bytes) {
  const SocketHandle socket = server.output.handle;
  for (std::size_t sent = 0; sent < bytes.size();) {
    const int n = send(socket, bytes.data() + sent,
                       static_cast<int>(std::min(bytes.size() - sent, kPiece)), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  bytes.clear();
  return true;
}

Outcome Unsent(CommandDialogue& server) {
  return EndedOutcome(server.output.handle, "sending the message");
}

}  // namespace

void DataForm::Add(std::string_view bytes) {
  std::size_t at = 0;
  if (pendingCR_ && !bytes.empty()) {
    pendingCR_ = false;
    EndLine();
    if (bytes[0] == '\n') ++at;
  }
  LineEnds ends{bytes};
  while (at < bytes.size()) {
    const std::size_t lineEnd = ends.Next(at);
    if (lineStart_ && at < lineEnd && bytes[at] == '.') out_ += '.';
    out_.append(bytes.substr(at, lineEnd - at));
    if (lineEnd > at) lineStart_ = false;
    if (lineEnd == bytes.size()) break;
    if (bytes[lineEnd] == '\n') {
      EndLine();
      at = lineEnd + 1;
    } else if (lineEnd + 1 == bytes.size()) {
      pendingCR_ = true;  // its LF, if any, comes with the next block
      break;
    } else {
      EndLine();
      at = lineEnd + (bytes[lineEnd + 1] == '\n' ? 2 : 1);
    }
  }
}

void DataForm::Finish() {
  if (pendingCR_ || !lineStart_) EndLine();
  pendingCR_ = false;
}

void DataForm::EndLine() {
  out_ += "\r\n";
  lineStart_ = true;
}

Outcome StartData(CommandDialogue& server) {
  Outcome goAhead = Command(server, "DATA", kPositiveIntermediate, "DATA", SmtpTimeLimits().data);
  if (goAhead) TraceNoteOf(TraceNote::DataStarted, server.output.handle);
  return goAhead;
}

Outcome SendData(CommandDialogue& server, const ByteSource& message) {
  // The message is a bulk transfer: bounded by the low-speed limit, not by one wait per send.
  EnableLowSpeedLimit(server.output.handle);
  DataForm data;
  std::array<char, kPiece> piece;
  for (;;) {
    const std::ptrdiff_t n = message(piece.data(), piece.size());
    if (n < 0) return Failed(OutcomeKind::LocalFile, "The message could not be read");
    if (n == 0) break;
    data.Add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    if (data.Bytes().size() >= kPiece && !SendRaw(server, data.Bytes())) return Unsent(server);
  }
  return EndData(server, data);
}

Outcome EndData(CommandDialogue& server, DataForm& data, EndMark mark) {
  TraceNoteOf(TraceNote::DataEnded, server.output.handle);
  data.Finish();
  if (mark == EndMark::WithData) data.Bytes() += ".\r\n";
  if (!SendRaw(server, data.Bytes())) return Unsent(server);
  if (mark == EndMark::AsCommandLine) SendLine(server, ".");
  return ExpectReply(server, kPositiveCompletion, "the mail", SmtpTimeLimits().dataEnd);
}

}  // namespace telwire::smtp
