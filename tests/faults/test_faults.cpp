// Every client dialogue broken at every step, in every way: the operation ends, reports failure
// (never success) where the break comes before its last judged reply, raises nothing, and
// leaves no descriptor open.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "FaultInjection.h"
#include "telwire/HttpSock.h"
#include "telwire/telwire.h"

namespace telwire::test {
namespace {

constexpr auto kWaitLimit = std::chrono::milliseconds(400);
constexpr auto kStall = kWaitLimit + std::chrono::milliseconds(400);

// A dialogue under test: its good transcript, the port it speaks on, the index of the last
// step whose break must make it fail, and the client's whole operation (true on success).
struct Dialogue {
  Transcript transcript;
  Port port;
  int lastJudgedStep;
  std::function<bool(const std::string& host)> run;
};

const std::map<std::string, Dialogue>& Dialogues() {
  static const std::map<std::string, Dialogue> dialogues = {
      {"http",
       {{ClientUntil(""), Server("HTTP/1.0 200 OK\r\n"), Server("Server: scripted\r\n\r\n"),
         Server("ab\r\n"), Server("cd\r\n")},
        80,
        -1,  // the fetch judges nothing: whatever arrived is the page
        [](const std::string& host) {
          std::string header, body;
          FetchPage(host, "/", header, body);
          return header == "HTTP/1.0 200 OKServer: scripted" && body == "abcd";
        }}},
  };
  return dialogues;
}

std::vector<FaultCase> AllCases() {
  std::vector<FaultCase> cases;
  for (const auto& [name, dialogue] : Dialogues()) {
    auto more = FaultCasesOf(name, dialogue.transcript);
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

class BrokenServer : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override { SocketTimeLimits().wait = kWaitLimit; }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
};

TEST_P(BrokenServer, EndsAndReportsFailureWithoutLeaks) {
  const FaultCase& c = GetParam();
  const Dialogue& dialogue = Dialogues().at(c.dialogue);
  const std::string host = TestAddress();
  const int before = OpenDescriptorCount();
  bool succeeded = false;
  {
    ScriptedPeer peer(host, dialogue.port);
    ScriptBrokenTranscript(peer, dialogue.transcript, c, kStall);
    peer.Start();
    EXPECT_NO_THROW(succeeded = dialogue.run(host));
    peer.Received();
  }
  if (c.step <= dialogue.lastJudgedStep) {
    EXPECT_FALSE(succeeded) << "a broken dialogue succeeded";
  }
  EXPECT_EQ(OpenDescriptorCount(), before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(EveryBreak, BrokenServer, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return CaseName(info.param); });

TEST(GoodServer, EveryTranscriptSucceedsUnbroken) {
  for (const auto& [name, dialogue] : Dialogues()) {
    const std::string host = TestAddress();
    ScriptedPeer peer(host, dialogue.port);
    for (const Step& step : dialogue.transcript) {
      switch (step.kind) {
        case Step::kServerSends: peer.Send(step.bytes); break;
        case Step::kClientSendsLine: peer.ExpectLine(); break;
        case Step::kClientSendsUntil: peer.ExpectLinesUntil(step.bytes); break;
      }
    }
    peer.Start();
    EXPECT_TRUE(dialogue.run(host)) << name;
  }
}

}  // namespace
}  // namespace telwire::test
