/*
 * Runs the address, connect, count and close calls of the socket layer against real sockets. Where
 * a peer has to act, its script is queued first and started before the connection is opened, and
 * its stalls give the test time to observe each state. Tests of failure and closing compare the
 * number of open descriptors before and after, so a leaked socket fails them. The last test passes
 * handles that no call returned and watches the process's peak memory as well as the results.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>

#include "ScriptedPeer.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using test::OpenDescriptorCount;
using test::ScriptedPeer;
using test::TestAddress;

// Turns an address back into text so that a failed comparison reads as an address. The value is
// already in network byte order and goes into in_addr unswapped.
std::string Dotted(IPv4Address address) {
  char text[INET_ADDRSTRLEN];
  in_addr a{address};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

TEST(ParseDottedQuad, ReadsLiteralsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::string expected;  // "0.0.0.0" stands for the result 0
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3", "1.2.3.0"},
      {"1..2", "1.0.2.0"},
      {".5", "0.5.0.0"},
      {"007.1.1.1", "7.1.1.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"1.2.3.4.", "0.0.0.0"},
      {"1.2.3.4.5", "0.0.0.0"},
      {"256.1.1.1", "0.0.0.0"},
      {"1.2.3.1000", "0.0.0.0"},
      {"1.2.3.a", "0.0.0.0"},
      {" 1.2.3.4", "0.0.0.0"},
      {"1.2.3.4 ", "0.0.0.0"},
      {"0.0.0.0", "0.0.0.0"},
      {"", "0.0.0.0"},
      {"...", "0.0.0.0"},
      {std::string(256, '1'), "0.0.0.0"},
      {"9" + std::string(256, 'x'), "9.0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dotted(ParseDottedQuad(c.text)), c.expected) << "text: " << c.text.substr(0, 20);
  }
  EXPECT_EQ(ParseDottedQuad("1.2.3.4"), htonl(0x01020304)) << "network byte order";
}

TEST(ResolveHost, LooksUpNamesAndGivesZeroForUnknownOnes) {
  EXPECT_EQ(Dotted(ResolveHost("localhost")), "127.0.0.1");
  EXPECT_EQ(ResolveHost("no-such-host.invalid"), 0u);
  EXPECT_EQ(ResolveHost("0.0.0.0"), 0u);
  // The lengths 18 and 11 count the embedded NUL and what follows it. Without them the string
  // would end at the NUL, and the lookup would succeed for the part in front.
  EXPECT_EQ(ResolveHost(std::string("localhost\0.invalid", 18)), 0u) << "a NUL cuts no name short";
  EXPECT_EQ(ResolveHost(std::string("127.0.0.1\0x", 11)), 0u);
}

TEST(ResolveHost, GivesThisMachineForTheEmptyName) {
  char name[256] = {};
  // The call gets one byte less than the zeroed array holds, so the name stays terminated even if
  // it is cut.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const IPv4Address own = ResolveHost(name);
  // A machine whose own name does not resolve is expected to fall back to the loopback address.
  EXPECT_EQ(ResolveHost(""), own != 0 ? own : htonl(INADDR_LOOPBACK));
}

TEST(OpenTcpConnection, FailsWithMinusOneAndLeavesNoDescriptor) {
  ScriptedPeer local("127.0.0.1", 0);  // 0.0.0.0 would reach this one if it were let through
  // Counted after the peer is constructed, so that the descriptors it holds are in both counts.
  const int before = OpenDescriptorCount();
  EXPECT_EQ(OpenTcpConnection("no-such-host.invalid", 80), -1);
  EXPECT_EQ(OpenTcpConnection(TestAddress(), 9), -1) << "nobody listens there";
  EXPECT_EQ(OpenTcpConnection("0.0.0.0", local.port()), -1);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_FALSE(local.Connected());
}

TEST(OpenTcpConnection, NeverHandsOutAStandardDescriptor) {
  ScriptedPeer peer(TestAddress(), 7000);
  peer.Start();
  // With descriptor 0 free, the next socket would get that number, since the system hands out the
  // lowest free one. The original is put back before the check, so a failure does not leave later
  // tests without standard input.
  const int saved = ::dup(0);
  ::close(0);  // as when the program runs with no standard input
  const SocketHandle socket = OpenTcpConnection(TestAddress(), 7000);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_GE(socket, 3);
  GracefulClose(socket);
}

TEST(PendingBytes, CountsWaitingBytesAndReportsTheClose) {
  ScriptedPeer peer(TestAddress(), 7000);
  // The first stall leaves time to see an open connection with nothing waiting, the second keeps
  // the close apart from the five bytes.
  peer.Stall(std::chrono::milliseconds(200)).Send("hello").Stall(std::chrono::milliseconds(200));
  peer.Start();
  const SocketHandle socket = OpenTcpConnection(TestAddress(), 7000);
  ASSERT_GT(socket, 0);
  EXPECT_EQ(PendingBytes(socket), 0);
  ASSERT_TRUE(WaitReadable(socket, std::chrono::seconds(5)));
  EXPECT_EQ(PendingBytes(socket), 5);
  char buffer[8];
  // Takes all five bytes, so the next readiness can only come from the close.
  EXPECT_EQ(telwire::recv(socket, buffer, sizeof buffer, 0), 5);
  ASSERT_TRUE(WaitReadable(socket, std::chrono::seconds(5)));  // the peer's close
  EXPECT_EQ(PendingBytes(socket), -1);
  GracefulClose(socket);
  EXPECT_EQ(PendingBytes(socket), -1) << "closed";
  EXPECT_EQ(PendingBytes(-1), -1);
}

TEST(GracefulClose, DrainsWhatThePeerStillSends) {
  ScriptedPeer peer(TestAddress(), 7000);
  // Closing a TCP socket with unread bytes can send a reset instead of an orderly end. This much
  // data makes it likely that some is still on its way when the close begins.
  peer.Send(std::string(200000, 'z')).Close();
  peer.Start();
  const int before = OpenDescriptorCount();
  const SocketHandle socket = OpenTcpConnection(TestAddress(), 7000);
  ASSERT_GT(socket, 0);
  GracefulClose(socket);
  EXPECT_EQ(peer.Received(), "") << "the peer saw an orderly close";
  EXPECT_EQ(OpenDescriptorCount(), before);
  GracefulClose(socket);  // a second time, and on -1: nothing happens
  GracefulClose(-1);
}

// The process's peak resident memory, in KiB.
long PeakMemory() {
  // The peak never falls, so a difference of two readings shows only growth beyond the earlier
  // peak.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(UnknownHandles, CostNothingAndFailAsDocumented) {
  const long before = PeakMemory();
  // A table indexed by handle would need at least 100 million entries for the first value, far
  // over the 8 MiB allowed below. INT_MAX also catches a size computed as handle + 1 in int, which
  // would overflow.
  for (const SocketHandle handle : {100'000'000, 200'000'000, INT_MAX}) {
    SCOPED_TRACE(handle);
    char byte = 0;
    EXPECT_EQ(PendingBytes(handle), -1);
    EXPECT_EQ(closesocket(handle), -1);
    EXPECT_FALSE(PollReadable(handle));
    EXPECT_FALSE(WaitReadable(handle, std::chrono::milliseconds(0)));
    EXPECT_EQ(telwire::recv(handle, &byte, 1, 0), -1);
    EXPECT_EQ(telwire::send(handle, &byte, 1, 0), -1);
    EXPECT_EQ(PeerAddress(handle), 0u);
    EXPECT_EQ(HowConnectionFailed(handle), ConnectionFailure::None);
    // Calls without a result are here to show that they return at all for such a handle.
    EnableLowSpeedLimit(handle);
    GracefulClose(handle);
    SocketTextStream input{}, output{};
    AttachTextChannel(handle, input, output);
    EXPECT_EQ(ReceiveLine(input), "");
    EXPECT_TRUE(InputExhausted(input));
    TransmitLine(output, "nowhere");
    CloseStream(output);
  }
  EXPECT_LT(PeakMemory() - before, 8 * 1024) << "KiB more at the peak";
}

}  // namespace
}  // namespace telwire
