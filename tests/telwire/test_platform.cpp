// The socket layer driven through its platform seam: interrupted calls, short and failed sends,
// without a network and without waiting.
#include <gtest/gtest.h>

#include <cerrno>

#include "PlatformFake.h"
#include "ScriptedPeer.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::PlatformFake;

ssize_t NothingYet(int, void*, std::size_t, int) {
  errno = EAGAIN;
  return -1;
}

// A wait that a signal interrupts after 300 ms, every time.
int InterruptedAfter300ms(pollfd*, nfds_t, int timeout) {
  PlatformFake& fake = PlatformFake::Current();
  fake.pollTimeouts.push_back(timeout);
  fake.now += 300ms;
  if (fake.pollTimeouts.size() > 50) return 0;  // a wait that never ends: stop it here
  errno = EINTR;
  return -1;
}

// Takes at most 5 bytes a call.
ssize_t TakeFive(int, const void* data, std::size_t length, int) {
  const std::size_t n = std::min<std::size_t>(length, 5);
  PlatformFake::Current().sent.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

ssize_t TakeAll(int, const void* data, std::size_t length, int) {
  PlatformFake::Current().sent.append(static_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

ssize_t Reset(int, const void*, std::size_t, int) {
  errno = ECONNRESET;
  return -1;
}

// Takes 50 bytes once, then has no room.
ssize_t TakeFiftyThenFull(int, const void* data, std::size_t length, int) {
  PlatformFake& fake = PlatformFake::Current();
  if (!fake.sent.empty()) {
    errno = EAGAIN;
    return -1;
  }
  fake.sent.append(static_cast<const char*>(data), std::min<std::size_t>(length, 50));
  return static_cast<ssize_t>(fake.sent.size());
}

int NoRoomInTime(pollfd*, nfds_t, int timeout) {
  PlatformFake::Current().now += std::chrono::milliseconds(timeout);
  return 0;
}

TEST(Seam, AnInterruptedWaitResumesAgainstTheSameDeadline) {
  PlatformFake fake;
  SocketTimeLimits().wait = 1000ms;
  Platform().recv = &NothingYet;
  Platform().poll = &InterruptedAfter300ms;
  SocketTextStream input{}, output{};
  AttachTextChannel(fake.socket(), input, output);
  EXPECT_EQ(ReceiveLine(input), "");
  EXPECT_EQ(fake.pollTimeouts, (std::vector<int>{1000, 700, 400, 100}))
      << "each interrupted wait was given the time left, and the wait ended at the deadline";
  EXPECT_EQ(HowConnectionFailed(fake.socket()), ConnectionFailure::TimedOut);
  EXPECT_TRUE(InputExhausted(input));
  EXPECT_EQ(fake.pollTimeouts.size(), 4u) << "nothing waits on a connection that timed out";
}

// A peer that sends one byte every 300 ms, 20 in all, then closes: the clock moves to the
// next byte or to the end of a wait, whichever comes first.
struct Trickle {
  static inline std::chrono::steady_clock::time_point next{};
  static inline int left = 0;

  static void Start() {
    next = PlatformFake::Current().now + 300ms;
    left = 20;
  }
  static int Poll(pollfd*, nfds_t, int timeout) {
    PlatformFake& fake = PlatformFake::Current();
    if (left == 0 || next - fake.now <= std::chrono::milliseconds(timeout)) {
      fake.now = std::max(fake.now, next);
      return 1;
    }
    fake.now += std::chrono::milliseconds(timeout);
    return 0;
  }
  static ssize_t Receive(int, void* buffer, std::size_t, int) {
    if (left == 0) return 0;
    if (PlatformFake::Current().now < next) return NothingYet(0, nullptr, 0, 0);
    --left;
    next += 300ms;
    *static_cast<char*>(buffer) = 'x';
    return 1;
  }
};

TEST(Seam, AReplyDeadlineCoversEveryReceiveOfTheReply) {
  PlatformFake fake;
  SocketTimeLimits().wait = 1000ms;
  Platform().recv = &Trickle::Receive;
  Platform().poll = &Trickle::Poll;
  Trickle::Start();
  SocketTextStream input{}, output{};
  AttachTextChannel(fake.socket(), input, output);
  StartReplyDeadline(input);
  EXPECT_EQ(ReceiveLine(input), "xxx") << "the bytes that came within one wait limit in all";
  EXPECT_EQ(HowConnectionFailed(fake.socket()), ConnectionFailure::TimedOut);
}

// The trickle into the fake's socket under a low-speed limit of the bytes in 1000 ms: how many
// receives bring a byte before the socket ends.
int ReceivesOfATrickle(const PlatformFake& fake, std::size_t lowSpeedBytes) {
  SocketTimeLimits().lowSpeedTime = 1000ms;
  SocketTimeLimits().lowSpeedBytes = lowSpeedBytes;
  Platform().recv = &Trickle::Receive;
  Platform().poll = &Trickle::Poll;
  Trickle::Start();
  EnableLowSpeedLimit(fake.socket());
  char buffer[8];
  int received = 0;
  while (telwire::recv(fake.socket(), buffer, sizeof buffer, 0) > 0) ++received;
  return received;
}

TEST(Seam, ALowSpeedLimitEndsATrickle) {
  PlatformFake fake;
  const int received = ReceivesOfATrickle(fake, 4);
  EXPECT_EQ(received, 3) << "3 bytes in 1000 ms where 4 were needed";
  EXPECT_EQ(HowConnectionFailed(fake.socket()), ConnectionFailure::TooSlow);
  EXPECT_FALSE(WaitReadable(fake.socket(), 1000ms));
  EXPECT_EQ(PendingBytes(fake.socket()), 0) << "a connection that timed out has nothing coming";
}

TEST(Seam, ALowSpeedLimitLetsASteadyFlowThrough) {
  PlatformFake fake;
  const int received = ReceivesOfATrickle(fake, 3);  // 3 bytes come in every 900 ms
  EXPECT_EQ(received, 20) << "the whole trickle, then the peer's close";
  EXPECT_EQ(HowConnectionFailed(fake.socket()), ConnectionFailure::None);
}

TEST(Seam, AFlushSendsWhatShortSendsLeaveInOrder) {
  PlatformFake fake;
  Platform().send = &TakeFive;
  SocketTextStream input{}, output{};
  AttachTextChannel(fake.socket(), input, output);
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz" + std::string(200, '.');
  TransmitLine(output, text);
  EXPECT_EQ(fake.sent, text + "\r\n");
  EXPECT_EQ(output.position, 0);
  EXPECT_EQ(HowConnectionFailed(fake.socket()), ConnectionFailure::None);
}

TEST(Seam, AFailedSendKeepsTheLineBufferedAndSendsNothingMore) {
  PlatformFake fake;
  Platform().send = &Reset;
  SocketTextStream input{}, output{};
  AttachTextChannel(fake.socket(), input, output);
  EXPECT_NO_THROW(TransmitLine(output, "lost"));
  EXPECT_NO_THROW(TransmitLine(output, "lost again"));
  EXPECT_EQ(output.position, 18) << "both lines stay buffered";
  EXPECT_NO_THROW(TransmitText(output, std::string(1000, 'x'))) << "ends although nothing sends";
  EXPECT_EQ(HowConnectionFailed(fake.socket()), ConnectionFailure::Broken);
  Platform().send = &TakeAll;  // the platform would take bytes again: the layer sends none
  TransmitLine(output, "later");
  CloseStream(output);
  EXPECT_EQ(fake.sent, "");
}

TEST(Seam, ASendThatTookPartOfTheBufferNeverSendsAByteTwice) {
  PlatformFake fake;
  Platform().send = &TakeFiftyThenFull;
  Platform().poll = &NoRoomInTime;
  SocketTextStream input{}, output{};
  AttachTextChannel(fake.socket(), input, output);
  const std::string text(300, 'a');
  TransmitText(output, text);
  ASSERT_EQ(fake.sent, std::string(50, 'a'));
  // No room in time is a time-out, and the output is lost as after a break.
  EXPECT_EQ(HowConnectionFailed(fake.socket()), ConnectionFailure::TimedOut);
  EXPECT_EQ(HowConnectionStalled(fake.socket()), StalledWait::Room);
  Platform().send = &TakeAll;
  TransmitLine(output, "");
  EXPECT_EQ(telwire::send(fake.socket(), "z", 1, 0), -1);
  EXPECT_EQ(fake.sent, std::string(50, 'a')) << "the 50 bytes went once and nothing followed";
}

TEST(Seam, AnInterruptedConnectIsResumed) {
  test::ScriptedPeer peer(test::TestAddress(), 7000);
  peer.Send("hello\r\n");
  peer.Start();
  const PlatformCalls saved = Platform();
  // The connect goes on in the background while the call reports the signal (connect(2)),
  // and the wait for it is interrupted once.
  Platform().connect = [](int socket, const sockaddr* address, socklen_t length) {
    RealPlatform().connect(socket, address, length);
    errno = EINTR;
    return -1;
  };
  Platform().poll = [](pollfd* entries, nfds_t count, int timeout) {
    static bool interrupted = false;
    if (!std::exchange(interrupted, true)) {
      errno = EINTR;
      return -1;
    }
    return RealPlatform().poll(entries, count, timeout);
  };
  const SocketHandle socket = OpenTcpConnection(test::TestAddress(), 7000);
  Platform() = saved;
  ASSERT_GT(socket, 0);
  SocketTextStream input{}, output{};
  AttachTextChannel(socket, input, output);
  EXPECT_EQ(ReceiveLine(input), "hello");
  CloseStream(output);
}

}  // namespace
}  // namespace telwire
