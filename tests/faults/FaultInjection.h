#pragma once
// Fault injection over a dialogue: a good transcript is played by a scripted peer and broken
// at every step in turn, in every way a server can break it.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "ScriptedPeer.h"

namespace telwire::test {

/// One step of a good transcript, seen from the server.
struct Step {
  enum Kind { kServerSends, kClientSendsLine, kClientSendsUntil };
  Kind kind;
  std::string bytes;  // what the server sends, or the line that ends the client's lines
};
using Transcript = std::vector<Step>;

inline Step Server(std::string bytes) { return {Step::kServerSends, std::move(bytes)}; }
inline Step ClientLine() { return {Step::kClientSendsLine, ""}; }
inline Step ClientUntil(std::string line) { return {Step::kClientSendsUntil, std::move(line)}; }

enum class Break { kClose, kReset, kStall, kGarbage };

/// A break of one transcript at one step.
struct FaultCase {
  std::string dialogue;
  int step;
  Break how;
};

/// Every break of the transcript: at each step a close, a reset and a stall past the time
/// limit; at each step where the server speaks, a garbage reply instead.
std::vector<FaultCase> FaultCasesOf(const std::string& dialogue, const Transcript& transcript);

/// A name for the case, usable as a test name.
std::string CaseName(const FaultCase& c);
/// How a failing test shows the case.
inline void PrintTo(const FaultCase& c, std::ostream* out) { *out << CaseName(c); }

/// Scripts the peer: the transcript up to the break, then the break. After a stall the peer
/// closes. A peer can serve one connection.
void ScriptBrokenTranscript(ScriptedPeer& peer, const Transcript& transcript, const FaultCase& c,
                            std::chrono::milliseconds stall);

}  // namespace telwire::test
