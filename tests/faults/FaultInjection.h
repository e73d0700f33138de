#pragma once
// Fault injection over a dialogue: a good transcript is played by a scripted peer and broken
// at every step in turn, in every way a server can break it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"

namespace telwire::test {

/// One step of a good transcript, seen from the server.
struct Step {
  enum Kind { kServerSends, kClientSendsLine, kClientSendsUntil };
  Kind kind;
  std::string bytes;  // what the server sends, or the line that ends the client's lines
  std::string name;   // set on the steps a dialogue's judgement refers to
};
using Transcript = std::vector<Step>;

inline Step Server(std::string bytes, std::string name = "") {
  return {Step::kServerSends, std::move(bytes), std::move(name)};
}
inline Step ClientLine() { return {Step::kClientSendsLine, "", ""}; }
inline Step ClientUntil(std::string line) { return {Step::kClientSendsUntil, std::move(line), ""}; }

enum class Break { kClose, kReset, kStall, kGarbage };

/// What a garbage break sends, and the reply line a client reads of it: 0x1A is a plain byte
/// of a reply.
inline const std::string kGarbage = "\x01garbage \xff\x1A?\r\nmore garbage\r\n";
inline const std::string kGarbageReply = "\x01garbage \xff\x1A?";

/// The client's wait limit during the cases, and how long a stalling server stays silent.
inline constexpr auto kWaitLimit = std::chrono::milliseconds(400);
inline constexpr auto kStall = kWaitLimit + std::chrono::milliseconds(400);
/// The last reply a stall leaves, and the one a reset may leave.
inline const std::string kTimedOutReply = "The server did not answer within 400 ms";
inline const std::string kBrokenReply = "The connection broke off";

/// The client operation sequences: a page fetch, one mail, one store, one retrieve, one
/// mailbox read.
enum class Sequence { kHttp, kSmtp, kFtpStore, kFtpRetrieve, kPop3 };
/// The sequence's name in test names: "http", "smtp", "ftp_store", "ftp_retrieve", "pop3".
std::string NameOf(Sequence sequence);

/// A break of one transcript at one step.
struct FaultCase {
  Sequence dialogue;
  int step;
  Break how;
};

/// A client operation sequence: its good transcript, the port it speaks on, the name of the
/// last step whose break must make it fail ("": nothing is judged), and the name of the last
/// step whose break the window shows in its error box ("": never).
struct Dialogue {
  Transcript transcript;
  std::uint16_t port;
  std::string lastJudged;
  std::string lastBoxed;

  /// Whether a break at the step must make the operation fail.
  bool Judges(int step) const { return step <= IndexOf(lastJudged); }
  /// Whether the window shows a break at the step in its error box.
  bool Boxes(int step) const { return step <= IndexOf(lastBoxed); }
  /// The index of the named step; -1 for no name. A name no step carries throws.
  int IndexOf(const std::string& name) const;
};

/// Every sequence's dialogue.
const std::map<Sequence, Dialogue>& Dialogues();

/// The data port the FTP transcripts' 227 reply names, and the bytes a transfer moves.
inline constexpr std::uint16_t kFtpDataPort = 7 * 256 + 228;
inline const std::string kFtpFileBytes = "abc";
/// The sender, recipient, subject and body of the SMTP sequence, the text the POP3 sequence's
/// message holds once read.
inline const std::string kSender = "Ann <ann@localhost>";
inline const std::string kRecipient = "bob@localhost";
inline const std::string kBody = "body\r\n.line\r\n";
inline const std::string kMessage = "S: x\r\n\r\n.b\r\n";
/// What the fetch of the HTTP sequence gives.
inline const std::string kPageHeader = "HTTP/1.0 200 OKServer: scripted";
inline const std::string kPageBody = "abcd";

/// Every break of the transcript: at each step a close, a reset and a stall past the time
/// limit; at each step where the server speaks, a garbage reply instead.
std::vector<FaultCase> FaultCasesOf(Sequence dialogue, const Transcript& transcript);
/// Every break of every sequence.
std::vector<FaultCase> AllFaultCases();

/// A name for the case, usable as a test name.
std::string CaseName(const FaultCase& c);
/// How a failing test shows the case.
inline void PrintTo(const FaultCase& c, std::ostream* out) { *out << CaseName(c); }

/// Scripts the peer: the transcript up to the break, then the break. After a stall the peer
/// closes. A peer can serve one connection.
void ScriptBrokenTranscript(ScriptedPeer& peer, const Transcript& transcript, const FaultCase& c,
                            std::chrono::milliseconds stall);
/// Scripts the peer with the whole good transcript.
void ScriptTranscript(ScriptedPeer& peer, const Transcript& transcript);

/// The data side of an FTP transfer: serves the one connection the client makes to host:port
/// (unless it is stopped first), sends the bytes, and records what the client sends until it
/// closes.
class DataSide {
 public:
  DataSide(const std::string& host, std::uint16_t port, std::string bytes);
  ~DataSide();
  DataSide(const DataSide&) = delete;
  DataSide& operator=(const DataSide&) = delete;
  /// Waits for the connection to end (or stops waiting for one) and gives what was received.
  std::string Received();

 private:
  int listener_;
  std::atomic<bool> stop_{false};
  std::string received_;
  std::thread thread_;
};

}  // namespace telwire::test
