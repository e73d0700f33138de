// Every client dialogue broken at every step, in every way: the operation ends, reports failure
// (never success) where the break comes before its last judged reply, raises nothing, and
// leaves no descriptor open.
#include <gtest/gtest.h>

#include "FaultInjection.h"
#include "telwire/FtpSock.h"
#include "telwire/HttpSock.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/telwire.h"

namespace telwire::test {
namespace {

// The data connection of an FTP transfer, read to its end.
std::string ReadToEnd(SocketHandle socket) {
  std::string bytes;
  char block[64];
  int n;
  while ((n = telwire::recv(socket, block, sizeof block, 0)) > 0) bytes.append(block, n);
  return bytes;
}

// An FTP transfer through the client, logged out on every way after the login.
bool TransferByFtp(const std::string& host, bool store) {
  DataSide data(host, kFtpDataPort, store ? "" : kFtpFileBytes);
  if (FtpConnect(host, "u", "p") <= 0) return false;
  bool done = false;
  const SocketHandle socket = store ? FtpStartStore("f") : FtpStartRetrieve("f");
  if (socket > 0) {
    bool moved = true;
    if (store)
      telwire::send(socket, kFtpFileBytes.data(), static_cast<int>(kFtpFileBytes.size()), 0);
    else
      moved = ReadToEnd(socket) == kFtpFileBytes;
    done = FtpFinishTransfer(socket) && moved;
  }
  FtpQuit();
  return done && (!store || data.Received() == kFtpFileBytes);
}

// Each sequence's whole operation through the client: true on success.
bool Operate(Sequence sequence, const std::string& host) {
  switch (sequence) {
    case Sequence::kHttp: {
      std::string header, body;
      FetchPage(host, "/", header, body);
      return header == kPageHeader && body == kPageBody;
    }
    case Sequence::kFtpRetrieve: return TransferByFtp(host, false);
    case Sequence::kFtpStore: return TransferByFtp(host, true);
    case Sequence::kPop3: {
      if (PopConnect(host, "u", "p") <= 0) return false;
      const bool read = PopMessageCount() == 1 && PopRetrieve(1) == kMessage;
      PopQuit();
      return read;
    }
    case Sequence::kSmtp: {
      if (SmtpConnect(host) <= 0) return false;
      const bool sent = SmtpMailFrom(kSender) && SmtpRcptTo(kRecipient) &&
                        SmtpSendMessage(kSender, kRecipient, "s", kBody);
      SmtpClose();
      return sent;
    }
  }
  return false;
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
    EXPECT_NO_THROW(succeeded = Operate(c.dialogue, host));
    peer.Received();
  }
  if (dialogue.Judges(c.step)) {
    EXPECT_FALSE(succeeded) << "a broken dialogue succeeded";
  }
  EXPECT_EQ(OpenDescriptorCount(), before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(EveryBreak, BrokenServer, ::testing::ValuesIn(AllFaultCases()),
                         [](const auto& info) { return CaseName(info.param); });

TEST(GoodServer, EveryTranscriptSucceedsUnbroken) {
  for (const auto& [sequence, dialogue] : Dialogues()) {
    const std::string host = TestAddress();
    ScriptedPeer peer(host, dialogue.port);
    ScriptTranscript(peer, dialogue.transcript);
    peer.Start();
    EXPECT_TRUE(Operate(sequence, host)) << NameOf(sequence);
  }
}

}  // namespace
}  // namespace telwire::test
