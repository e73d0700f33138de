#include "ftp/FileBytes.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "ftp/DataConnection.h"
#include "telwire/FileTransfer.h"

namespace telwire::ftp {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

Outcome DataEnding(SocketHandle data, const char* what) {
  if (HowConnectionFailed(data) == ConnectionFailure::None && TlsFailure(data).empty()) {
    MarkExchangeComplete(data);
    return Succeeded();
  }
  return EndedOutcome(data, what);
}

bool Stalled(const Outcome& transfer) {
  return transfer.kind == OutcomeKind::TooSlow || transfer.kind == OutcomeKind::TimedOut;
}

Outcome FinishData(CommandDialogue& server, SocketHandle data, Outcome transfer,
                   const std::string& command, const Receipt& receipt) {
  if (receipt.completed && !receipt.completion) {
    closesocket(data);  // refused: the server is done with it, whatever it left open
  } else if (receipt.completed) {
    MarkExchangeComplete(data);
    GracefulClose(data);
  }
  const Outcome completion = receipt.completed
                                 ? receipt.completion
                                 : CompleteTransfer(server, data, command, Stalled(transfer));
  if (transfer) return completion;
  if (!completion.serverReply.empty()) {
    transfer.serverReply = completion.serverReply;
    transfer.replyCode = completion.replyCode;
  }
  return transfer;
}

Outcome ReceiveToSink(CommandDialogue& server, SocketHandle data, const ByteSink& sink,
                      const ExpectedCount& expected, const std::string& command, Receipt& receipt) {
  // How long the data connection may stay idle before the control connection is looked at.
  constexpr std::chrono::milliseconds kWatch{100};
  std::array<char, kPiece> piece;
  for (;;) {
    if (!receipt.completed && !WaitReadable(data, kWatch)) {
      if (HowConnectionFailed(data) != ConnectionFailure::None) break;  // too slow
      if (!ReplyFollows(server, std::chrono::milliseconds(0))) continue;
      receipt.completed = true;
      receipt.completion = ExpectReply(server, kPositiveCompletion, command);
      if (!receipt.completion) return receipt.completion;
      if (expected.known && receipt.received >= expected.least) return Succeeded();
      continue;  // the rest of the bytes may still be on their way
    }
    const int n = recv(data, piece.data(), static_cast<int>(piece.size()), 0);
    if (n <= 0) break;
    receipt.received += static_cast<std::uint64_t>(n);
    if (!sink(std::string_view(piece.data(), static_cast<std::size_t>(n))))
      return Failed(OutcomeKind::LocalFile, "The file could not be written");
  }
  return DataEnding(data, "receiving the data");
}

Outcome SendFromSource(SocketHandle data, const ByteSource& source, std::uint64_t& sent) {
  std::array<char, kPiece> piece;
  sent = 0;
  for (;;) {
    const std::ptrdiff_t n = source(piece.data(), piece.size());
    if (n < 0) return Failed(OutcomeKind::LocalFile, "The file could not be read");
    if (n == 0) return Succeeded();
    if (send(data, piece.data(), static_cast<int>(n), 0) != n)
      return EndedOutcome(data, "sending the data");
    sent += static_cast<std::uint64_t>(n);
  }
}

ExpectedCount Expected(const std::optional<std::uint64_t>& size, const Outcome& preliminary,
                       std::uint64_t offset) {
  ExpectedCount expected;
  std::uint64_t announced = 0;
  if (size) {
    expected = {true, *size - offset, *size - offset,
                "The server gave the size as " + std::to_string(*size) + " bytes"};
    if (offset > 0) expected.said += ", " + std::to_string(expected.least) + " after the offset,";
  } else if (AnnouncedByteCount(preliminary.serverReply, announced)) {
    expected = {true, announced - std::min(announced, offset), announced,
                "The server announced " + std::to_string(announced) + " bytes"};
    if (offset == 0) expected.least = announced;
  }
  return expected;
}

Outcome JudgeCount(const ExpectedCount& expected, std::uint64_t received) {
  if (!expected.known) return Succeeded();
  const std::string counts = expected.said + " and " + std::to_string(received) + " arrived";
  if (received < expected.least) return Failed(OutcomeKind::BrokeOff, counts);
  if (received > expected.most) return Failed(OutcomeKind::TooMuch, counts);
  return Succeeded();
}

Outcome AbortStore(CommandDialogue& server, SocketHandle data, Outcome failed, std::uint64_t sent) {
  // How long a server that reads its control connection during a transfer takes over ABOR.
  constexpr std::chrono::milliseconds kAbortAnswer{1000};
  SendLine(server, "ABOR");
  // The data connection stays open until the server answered or the time passed.
  ReplyFollows(server, kAbortAnswer);
  GracefulClose(data);
  const Outcome first = ExpectReply(server, kPositiveCompletion, "ABOR");
  const bool second = !first.serverReply.empty() && ReplyFollows(server, kAbortAnswer);
  if (second) ExpectReply(server, kPositiveCompletion, "ABOR");
  const std::string part = std::to_string(sent) + " bytes";
  std::string kept = "; the server did not answer ABOR after " + part;
  if (second && first.replyCode / 100 == 2) {
    kept = "; the server took the " + part + " sent as the whole file";
  } else if (!first.serverReply.empty()) {
    kept = "; the transfer was aborted after " + part + ": what the server keeps is partial";
  }
  failed.message += kept;
  failed.serverReply = first.serverReply;
  failed.replyCode = first.replyCode;
  return failed;
}

ByteSource WireLineEnds(const ByteSource& source, bool& lastWasCr) {
  return [&source, &lastWasCr](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
    std::string local(std::max<std::size_t>(capacity / 2, 1), '\0');
    const std::ptrdiff_t n = source(local.data(), local.size());
    if (n <= 0) return n;
    std::size_t out = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const char c = local[static_cast<std::size_t>(i)];
      if (c == '\n' && !lastWasCr) buffer[out++] = '\r';
      buffer[out++] = c;
      lastWasCr = c == '\r';
    }
    return static_cast<std::ptrdiff_t>(out);
  };
}

}  // namespace telwire::ftp
