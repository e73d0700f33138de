// Datagram tests broadcast for real: they run only inside the private network namespace,
// whose broadcast route on lo keeps every datagram on this machine.
#include <gtest/gtest.h>

#include "ScriptedPeer.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using test::OpenDescriptorCount;
using test::TestPort;

// A listening and a broadcasting socket on ports of this test alone.
class Datagrams : public ::testing::Test {
 protected:
  // Declared before the listener because members initialize in declaration order and the listener
  // is opened on this port.
  const Port listenPort = TestPort(0);
  SocketHandle listener = OpenDatagramSocket(listenPort);
  SocketHandle sender = OpenDatagramSocket(TestPort(1));

  void SetUp() override {
    ASSERT_TRUE(test::InPrivateNamespace()) << "broadcasts only inside scripts/netns";
    ASSERT_GT(listener, 0);
    ASSERT_GT(sender, 0);
  }
  void TearDown() override {
    closesocket(listener);
    closesocket(sender);
  }
  // Waits for the next datagram, then receives it as PendingBytes' callers do.
  std::string Next() {
    EXPECT_TRUE(WaitReadable(listener, std::chrono::seconds(5)));
    // Starts non-empty so that a receive which leaves the text untouched shows up as "stale"
    // instead of passing for an empty datagram.
    std::string text = "stale";
    ReceiveDatagram(listener, text);
    return text;
  }
};

TEST_F(Datagrams, ABroadcastArrivesWithEveryByte) {
  // The explicit length 4 keeps both NUL bytes, which a plain literal would cut at the first. 1024
  // bytes is the longest text expected to arrive; the next test shows 1025 giving the empty text.
  const std::string texts[] = {"Hello there !", std::string("a\0b\0", 4), std::string(1024, 'k'),
                               "\x1A\r\n\xff"};
  for (const auto& text : texts) {
    EXPECT_EQ(BroadcastDatagram(sender, listenPort, text), static_cast<int>(text.size()));
    EXPECT_EQ(Next(), text);
  }
}

TEST_F(Datagrams, ALongerDatagramGivesTheEmptyText) {
  BroadcastDatagram(sender, listenPort, std::string(1025, 'x'));
  BroadcastDatagram(sender, listenPort, std::string(2000, 'y'));
  BroadcastDatagram(sender, listenPort, "after");
  EXPECT_EQ(Next(), "");
  EXPECT_EQ(Next(), "");
  EXPECT_EQ(Next(), "after") << "the long ones are gone whole";
}

TEST_F(Datagrams, QueuedDatagramsComeOutOnePerReceiveInOrder) {
  for (const char* text : {"one", "two", "three"}) BroadcastDatagram(sender, listenPort, text);
  ASSERT_TRUE(WaitReadable(listener, std::chrono::seconds(5)));
  // Readiness proves only that the first datagram is there. The pause lets all three queue up, so
  // that a count of the whole queue would give 3 + 3 + 5 = 11 and not 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(PendingBytes(listener), 3) << "the size of the next datagram only";
  EXPECT_EQ(Next(), "one");
  EXPECT_EQ(Next(), "two");
  EXPECT_EQ(Next(), "three");
  EXPECT_EQ(PendingBytes(listener), 0);
}

TEST_F(Datagrams, ALoneEmptyDatagramReadsAsReadyWithNothingToRead) {
  EXPECT_EQ(BroadcastDatagram(sender, listenPort, ""), 0);
  ASSERT_TRUE(WaitReadable(listener, std::chrono::seconds(5)));
  // An empty datagram makes the socket readable yet counts as -1, not 0, so -1 here does not mean
  // that the socket is closed. The receive below still takes it off the queue.
  EXPECT_EQ(PendingBytes(listener), -1);
  EXPECT_EQ(Next(), "");
}

TEST_F(Datagrams, AHeldPortCannotBeOpenedAgain) {
  const int before = OpenDescriptorCount();
  EXPECT_EQ(OpenDatagramSocket(listenPort), -1);
  EXPECT_EQ(OpenDescriptorCount(), before) << "the refused socket was closed";
  const SocketHandle anyPort = OpenDatagramSocket(0);
  EXPECT_GT(anyPort, 0) << "port 0 lets the platform choose";
  closesocket(anyPort);
}

TEST_F(Datagrams, FailuresOnClosedSockets) {
  closesocket(sender);
  EXPECT_EQ(BroadcastDatagram(sender, listenPort, "x"), -1);
  std::string text = "stale";
  ReceiveDatagram(sender, text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(closesocket(sender), -1) << "closed once only";
  // Keeps TearDown from closing the old number again, which could by then belong to another
  // descriptor.
  sender = -1;
}

}  // namespace
}  // namespace telwire
