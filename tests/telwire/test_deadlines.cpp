// Waits on real sockets bounded by their deadlines: signals arriving faster than the limit do
// not stretch a wait, the close drain stops at its one limit, and a wait that ends at its
// limit is told as the wait it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <string>

#include "ScriptedPeer.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedPeer;
using test::TestAddress;

constexpr Port kPort = 7000;

// SIGALRM every 10 ms, without SA_RESTART, as a program's own timer sends it; it stops by
// itself after three seconds, so that a wait it stretches still ends.
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction action {};
    action.sa_handler = [](int) {
      if (++count_ >= 300) {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
      }
    };
    ::sigaction(SIGALRM, &action, &saved_);
    const itimerval every10ms{{0, 10'000}, {0, 10'000}};
    ::setitimer(ITIMER_REAL, &every10ms, nullptr);
  }
  ~SignalStorm() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &saved_, nullptr);
  }
  static int Count() { return count_; }

 private:
  static inline std::atomic<int> count_{0};
  struct sigaction saved_ {};
};

class Deadlines : public ::testing::Test {
 protected:
  void SetUp() override { SocketTimeLimits().wait = 300ms; }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
};

TEST_F(Deadlines, SignalsDoNotStretchAWaitForASilentPeer) {
  const test::Listener silent(TestAddress(), kPort);  // connected, and never a byte
  const SocketHandle socket = OpenTcpConnection(TestAddress(), kPort);
  ASSERT_GT(socket, 0);
  SocketTextStream input{}, output{};
  AttachTextChannel(socket, input, output);
  const auto start = Clock::now();
  {
    SignalStorm storm;
    EXPECT_EQ(ReceiveLine(input), "");
  }
  const auto took = Clock::now() - start;
  EXPECT_GT(SignalStorm::Count(), 10) << "the wait was interrupted";
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 800ms) << "the interrupted wait started afresh";
  EXPECT_EQ(HowConnectionFailed(socket), ConnectionFailure::TimedOut);
  GracefulClose(socket);
}

TEST_F(Deadlines, TheCloseDrainStopsAtItsLimitWhateverThePeerSends) {
  SocketTimeLimits().wait = 400ms;
  ScriptedPeer peer(TestAddress(), kPort);
  // A byte every 350 ms: each receive of the drain would wait most of a limit for it.
  for (int i = 0; i < 3; ++i) peer.Send("z").Stall(350ms);
  peer.Start();
  const SocketHandle socket = OpenTcpConnection(TestAddress(), kPort);
  ASSERT_GT(socket, 0);
  const auto start = Clock::now();
  GracefulClose(socket);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 600ms) << "the drain went on past its limit";
}

// A peer that answered and then keeps its end open: the close of an exchange marked complete
// waits drainAfterExchange for the peer's close, an unmarked one the whole wait limit.
TEST_F(Deadlines, TheCloseOfACompleteExchangeDrainsForItsOwnLimit) {
  SocketTimeLimits().wait = 1000ms;
  SocketTimeLimits().drainAfterExchange = 150ms;
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked complete" : "not marked");
    ScriptedPeer peer(TestAddress(), kPort);
    peer.Send("221 bye\r\n").Stall(1300ms);
    peer.Start();
    const SocketHandle socket = OpenTcpConnection(TestAddress(), kPort);
    ASSERT_GT(socket, 0);
    if (marked) MarkExchangeComplete(socket);
    const auto start = Clock::now();
    GracefulClose(socket);
    const auto took = Clock::now() - start;
    if (marked) {
      EXPECT_GE(took, 140ms);
      EXPECT_LT(took, 700ms) << "the marked close drained for the wait limit";
    } else {
      EXPECT_GE(took, 990ms) << "the mark of an earlier connection stayed";
    }
  }
}

// A send that finds no room is a time-out (under the low-speed limit, too slow), never a
// break; a reply's deadline that passes while its bytes come is told apart from silence.
TEST_F(Deadlines, AWaitThatEndsAtItsLimitSaysWhatItWaitedFor) {
  SocketTimeLimits().lowSpeedTime = 300ms;
  const std::string flood(64 << 20, 'x');  // more than the kernel buffers of both ends
  auto sendFlood = [&flood](SocketHandle socket) {
    EXPECT_LT(telwire::send(socket, flood.data(), static_cast<int>(flood.size()), 0),
              static_cast<int>(flood.size()));
  };
  auto readReply = [](SocketHandle socket) {
    SocketTextStream input{}, output{};
    AttachTextChannel(socket, input, output);
    StartReplyDeadline(input);
    while (!InputExhausted(input)) ReceiveLine(input);
  };
  const struct {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    std::function<void(SocketHandle)> act;
    ConnectionFailure failure;
    StalledWait stalled;
  } rows[] = {
      {"a peer that stops reading", [](ScriptedPeer& p) { p.Stall(800ms); }, sendFlood,
       ConnectionFailure::TimedOut, StalledWait::Room},
      {"a peer that stops reading a bulk transfer", [](ScriptedPeer& p) { p.Stall(800ms); },
       [&](SocketHandle socket) {
         EnableLowSpeedLimit(socket);
         sendFlood(socket);
       },
       ConnectionFailure::TooSlow, StalledWait::Room},
      {"a silent peer", [](ScriptedPeer& p) { p.Stall(700ms); }, readReply,
       ConnectionFailure::TimedOut, StalledWait::Data},
      {"a reply that comes too slowly",
       [](ScriptedPeer& p) {
         for (int i = 0; i < 12; ++i) p.Send("250-more\r\n").Stall(50ms);
       },
       readReply, ConnectionFailure::TimedOut, StalledWait::Rest},
      {"a peer that resets", [](ScriptedPeer& p) { p.Reset(); }, readReply,
       ConnectionFailure::Broken, StalledWait::None},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPeer peer(TestAddress(), kPort);
    row.script(peer);
    peer.Start();
    const SocketHandle socket = OpenTcpConnection(TestAddress(), kPort);
    ASSERT_GT(socket, 0);
    row.act(socket);
    EXPECT_EQ(HowConnectionFailed(socket), row.failure);
    EXPECT_EQ(HowConnectionStalled(socket), row.stalled);
    closesocket(socket);
  }
}

}  // namespace
}  // namespace telwire
