#pragma once
// The bytes of a file on the FTP data connection, for the face that moves them itself: the
// count a retrieval is to bring and its judgement, receiving to a sink while the control
// connection is watched, sending from a source, ABOR for a store whose source failed, the
// ASCII type's line ends, and the close of the data connection with the completion reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telwire/CommandDialogue.h"
#include "telwire/Outcome.h"

namespace telwire::ftp {

// How the data connection ended, before it is closed: Ok when in order, and then its close
// need not wait long for the server's.
Outcome DataEnding(SocketHandle data, const char* what);

// How many bytes a retrieval is to bring, when the server said: at least least, at most most.
struct ExpectedCount {
  bool known = false;
  std::uint64_t least = 0;
  std::uint64_t most = 0;
  std::string said;  // what the server said, for the message: "The server announced 9 bytes"
};

// What a transfer's data connection brought, and the completion reply when it came while the
// data connection was still open.
struct Receipt {
  std::uint64_t received = 0;
  bool completed = false;
  Outcome completion;
};

// A transfer that ended by a stall (too slow, or timed out).
bool Stalled(const Outcome& transfer);

// Closes the data connection and reads the completion reply, unless it came already. The
// transfer's own failure wins over a positive completion, and keeps the server's reply beside
// it. After a stall the reply can no longer change the outcome: it gets a short grace alone.
Outcome FinishData(CommandDialogue& server, SocketHandle data, Outcome transfer,
                   const std::string& command, const Receipt& receipt = {});

// Every byte the data connection brings, to the sink, until the server closes it. While it
// brings nothing, the control connection is watched too: a refusal there (425, 426, 451) ends
// the transfer at once, and so does a positive completion once every expected byte came, for a
// server that keeps the data connection open after it.
Outcome ReceiveToSink(CommandDialogue& server, SocketHandle data, const ByteSink& sink,
                      const ExpectedCount& expected, const std::string& command, Receipt& receipt);

// Every byte of the source over the data connection, until the source ends: LocalFile when
// the source fails, the way the connection ended when a send fails.
Outcome SendFromSource(SocketHandle data, const ByteSource& source, std::uint64_t& sent);

// What the retrieval from the offset is to bring: the file's size less the offset when SIZE
// gave it; else what the reply to RETR announced, which after a resume may count the whole
// file or the rest.
ExpectedCount Expected(const std::optional<std::uint64_t>& size, const Outcome& preliminary,
                       std::uint64_t offset);

// Fewer bytes than expected broke off, more are too much.
Outcome JudgeCount(const ExpectedCount& expected, std::uint64_t received);

// A store whose source failed must not end as a whole file, as the data connection's close
// would make it (RFC 959 3.3). ABOR goes out first, the data connection still open (RFC 959
// 4.1.3): a server that reads its control connection during a transfer ends the transfer as
// broken (426, or 225 before any byte came) and answers at once. One that reads it only after
// the transfer takes the close as the file's end: its completion reply comes before the one
// to ABOR, and the outcome says the server keeps the part as if whole.
Outcome AbortStore(CommandDialogue& server, SocketHandle data, Outcome failed, std::uint64_t sent);

// ASCII on the wire is NVT-ASCII, each line ending in CR LF (RFC 959 3.1.1.1); here a line
// ends in LF. A CR at the end of a piece waits for the next piece's first byte.
class LocalLineEnds {
 public:
  explicit LocalLineEnds(const ByteSink& sink) : sink_(sink) {}
  ByteSink Sink() {
    return [this](std::string_view piece) {
      std::string local;
      local.reserve(piece.size() + 1);
      for (const char c : piece) {
        if (heldCr_ && c != '\n') local += '\r';
        heldCr_ = c == '\r';
        if (!heldCr_) local += c;
      }
      return local.empty() || sink_(local);
    };
  }
  // A CR that ended the file is a byte of it.
  bool Finish() { return !heldCr_ || sink_("\r"); }

 private:
  const ByteSink& sink_;
  bool heldCr_ = false;
};

// The other way: each LF not already behind a CR goes out as CR LF.
ByteSource WireLineEnds(const ByteSource& source, bool& lastWasCr);

}  // namespace telwire::ftp
