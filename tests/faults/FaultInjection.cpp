#include "FaultInjection.h"

namespace telwire::test {

std::vector<FaultCase> FaultCasesOf(const std::string& dialogue, const Transcript& transcript) {
  std::vector<FaultCase> cases;
  for (int step = 0; step < static_cast<int>(transcript.size()); ++step) {
    for (Break how : {Break::kClose, Break::kReset, Break::kStall}) {
      cases.push_back({dialogue, step, how});
    }
    if (transcript[step].kind == Step::kServerSends) {
      cases.push_back({dialogue, step, Break::kGarbage});
    }
  }
  return cases;
}

std::string CaseName(const FaultCase& c) {
  static const char* const kNames[] = {"close", "reset", "stall", "garbage"};
  return c.dialogue + "_" + kNames[static_cast<int>(c.how)] + "_at_step_" +
         std::to_string(c.step);
}

void ScriptBrokenTranscript(ScriptedPeer& peer, const Transcript& transcript, const FaultCase& c,
                            std::chrono::milliseconds stall) {
  for (int i = 0; i < c.step; ++i) {
    const Step& step = transcript[i];
    switch (step.kind) {
      case Step::kServerSends: peer.Send(step.bytes); break;
      case Step::kClientSendsLine: peer.ExpectLine(); break;
      case Step::kClientSendsUntil: peer.ExpectLinesUntil(step.bytes); break;
    }
  }
  switch (c.how) {
    case Break::kClose: peer.Close(); break;
    case Break::kReset: peer.Reset(); break;
    case Break::kStall: peer.Stall(stall).Close(); break;
    case Break::kGarbage: peer.Send("\x01garbage \xff\x1A?\r\nmore garbage\r\n").Close(); break;
  }
}

}  // namespace telwire::test
