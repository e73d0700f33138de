// Connecting over both families: IPv6 literals, a name's addresses tried in the lookup's order
// (the next one on a refusal, an unreachable address or one that stays silent), and the one
// connect limit over all of them.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "PlatformCalls.h"
#include "PrivateResolver.h"
#include "ScriptedPeer.h"
#include "SilentAddress.h"
#include "SocketAddress.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::OpenDescriptorCount;
using test::ScriptedPeer;
using test::SilentAddress;
using test::TestAddress;

constexpr Port kPort = 7000;

// The text a connected socket sends first, so that a test sees which peer it reached.
std::string FirstLine(SocketHandle socket) {
  // Uses the socket up: closing the output stream closes the connection, so callers do not close
  // the handle after this call.
  SocketTextStream input{}, output{};
  AttachTextChannel(socket, input, output);
  const std::string line = ReceiveLine(input);
  CloseStream(output);
  return line;
}

TEST(IsIPv6Literal, TakesTheTextFormsOfIPv6AddressesAlone) {
  // The IPv4-mapped form counts as an IPv6 literal here, although a connection to such an address
  // is reported as IPv4 in the next test.
  for (const char* literal : {"::1", "::", "fe80::1", "::ffff:127.0.0.1", "1:2:3:4:5:6:7:8"})
    EXPECT_TRUE(IsIPv6Literal(literal)) << literal;
  // The list holds std::string so that the last entry keeps its zero byte. Read as a C string it
  // would be a valid "::1"; the check has to look at all 5 bytes.
  for (const std::string& text :
       std::vector<std::string>{"", "[::1]", "127.0.0.1", "localhost", ":::", "1:2:3:4:5:6:7:8:9",
                                "::1 ", "::1%lo", std::string("::1\0x", 5)})
    EXPECT_FALSE(IsIPv6Literal(text)) << text;
}

TEST(OpenTcpConnection, ReachesAnIPv6LiteralAndKeepsMappedAddressesIPv4) {
  // Port 0 lets the system pick a free port, which port() then tells.
  ScriptedPeer ipv6("::1", 0);
  ipv6.Send("over IPv6\r\n");
  ipv6.Start();
  const SocketHandle socket = OpenTcpConnection("::1", ipv6.port());
  ASSERT_GT(socket, 0);
  EXPECT_EQ(PeerFamily(socket), AddressFamily::IPv6);
  EXPECT_EQ(PeerAddress(socket), 0u) << "an IPv6 peer has no IPv4 address";
  EXPECT_EQ(FirstLine(socket), "over IPv6");

  ScriptedPeer ipv4(TestAddress(), 0);
  ipv4.Send("over IPv4\r\n");
  ipv4.Start();
  // The peer listens on the IPv4 address alone, so the mapped text must be turned into an IPv4
  // connection, and PeerAddress must give the same value as resolving the plain address.
  const SocketHandle mapped = OpenTcpConnection("::ffff:" + TestAddress(), ipv4.port());
  ASSERT_GT(mapped, 0);
  EXPECT_EQ(PeerFamily(mapped), AddressFamily::IPv4);
  EXPECT_EQ(PeerAddress(mapped), ResolveHost(TestAddress()));
  EXPECT_EQ(FirstLine(mapped), "over IPv4");
}

TEST(OpenTcpConnection, RefusesTheAddressesThatNameThisHostWithoutAServer) {
  // One port with a server on both loopback addresses: "::" would reach the IPv6 one and the
  // IPv4 ones the other if they were let through. The port free on ::1 may be another test's
  // on 127.0.0.1, so a few are tried.
  std::unique_ptr<ScriptedPeer> ipv6Peer, ipv4Peer;
  for (int attempt = 0; attempt < 20 && !ipv4Peer; ++attempt) {
    // The new peer is built before the assignment destroys the old one, so the old port is still
    // taken and another attempt gets a different port.
    ipv6Peer = std::make_unique<ScriptedPeer>("::1", 0);
    try {
      // The constructor throws when the port is taken on 127.0.0.1. ipv4Peer then stays empty,
      // which keeps the loop going for up to 20 attempts.
      ipv4Peer = std::make_unique<ScriptedPeer>("127.0.0.1", ipv6Peer->port());
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(ipv4Peer) << "no port free on both loopback addresses";
  ScriptedPeer& ipv6 = *ipv6Peer;
  ScriptedPeer& ipv4 = *ipv4Peer;
  // Counted once both peers exist, so their own descriptors are in the number and a difference
  // later means that a refused open left a socket behind.
  const int before = OpenDescriptorCount();
  // "[::1]" is refused for its brackets, which are not part of an IPv6 literal; the other three
  // are forms of the unspecified address.
  for (const char* host : {"::", "::ffff:0.0.0.0", "0.0.0.0", "[::1]"})
    EXPECT_EQ(OpenTcpConnection(host, ipv6.port()), -1) << host;
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_FALSE(ipv6.Connected());
  EXPECT_FALSE(ipv4.Connected());
}

TEST(OpenTcpConnectionToPeer, ConnectsToTheSameServerOfEitherFamilyOnAnotherPort) {
  for (const std::string& address : {std::string("::1"), TestAddress()}) {
    SCOPED_TRACE(address);
    ScriptedPeer control(address, 0), data(address, 0);
    control.Start();
    data.Send("data\r\n");
    data.Start();
    const SocketHandle socket = OpenTcpConnection(address, control.port());
    ASSERT_GT(socket, 0);
    // Gets no address, just the open socket and a new port: the address and family have to come
    // from the peer that socket is connected to.
    const SocketHandle second = OpenTcpConnectionToPeer(socket, data.port());
    ASSERT_GT(second, 0);
    EXPECT_EQ(PeerFamily(second), PeerFamily(socket));
    EXPECT_EQ(FirstLine(second), "data");
    // FirstLine has already closed the second connection, so the first one is what remains.
    GracefulClose(socket);
  }
  // Without a connection there is no peer to take an address from, so the result is -1 and the
  // family None.
  EXPECT_EQ(OpenTcpConnectionToPeer(-1, kPort), -1);
  EXPECT_EQ(PeerFamily(-1), AddressFamily::None);
}

// Every name lookup gives these addresses, in this order, through the layer's platform seam;
// a connect to one of the unreachable ones fails as when no route leads there.
class FakeLookup {
 public:
  // Copies the platform calls before replacing three of them. The lists and the replaced calls are
  // shared by the whole process, so one instance may live at a time, and no other thread should be
  // connecting while it is set up or destroyed.
  FakeLookup(std::vector<std::string> addresses, std::vector<std::string> unreachable)
      : saved_(Platform()) {
    addresses_ = std::move(addresses);
    unreachable_.clear();
    // Stored with kPort because the fake connect compares the whole socket address, port included.
    // A connect to the same address on another port goes through to the real call.
    for (const std::string& address : unreachable)
      unreachable_.push_back(*test::SocketAddressOf(address, kPort));
    // Ignores the name, service and hints. Entries carry port 0, so the connecting code has to put
    // the port in before it calls connect.
    Platform().getaddrinfo = [](const char*, const char*, const addrinfo*, addrinfo** found) {
      // Points at the link to fill next, so entries are appended and the list keeps the order of
      // addresses_, which is the order the tests check.
      addrinfo** tail = found;
      *found = nullptr;
      for (const std::string& text : addresses_) {
        const test::SocketAddress sa = *test::SocketAddressOf(text, 0);
        auto* entry = new addrinfo{};
        entry->ai_family = sa.family();
        entry->ai_socktype = SOCK_STREAM;
        // Allocated as sockaddr_storage, which has room for either family; the fake freeaddrinfo
        // must delete it as that same type.
        entry->ai_addr = reinterpret_cast<sockaddr*>(new sockaddr_storage(sa.address));
        entry->ai_addrlen = sa.length;
        *tail = entry;
        tail = &entry->ai_next;
      }
      // With no addresses the lookup fails as for an unknown name, which gives the "lookup fails"
      // row its HostNotFound.
      return *found != nullptr ? 0 : EAI_NONAME;
    };
    // Has to be replaced together with getaddrinfo: these entries come from new, and the real
    // freeaddrinfo must not be given them. The next link is read before its entry is deleted.
    Platform().freeaddrinfo = [](addrinfo* found) {
      while (found != nullptr) {
        addrinfo* next = found->ai_next;
        delete reinterpret_cast<sockaddr_storage*>(found->ai_addr);
        delete found;
        found = next;
      }
    };
    Platform().connect = [](int socket, const sockaddr* address, socklen_t length) {
      for (const test::SocketAddress& sa : unreachable_) {
        // The lengths are compared first, so memcmp reads no further than the caller's address. A
        // match sets errno and fails at once, without touching the network.
        if (sa.length == length && std::memcmp(&sa.address, address, length) == 0) {
          errno = ENETUNREACH;
          return -1;
        }
      }
      return RealPlatform().connect(socket, address, length);
    };
  }
  // Also resets the time limits, so a test can shorten the connect limit after building the lookup
  // and needs no cleanup of its own, even when an ASSERT leaves early.
  ~FakeLookup() {
    Platform() = saved_;
    SocketTimeLimits() = TimeLimits{};
  }
  FakeLookup(const FakeLookup&) = delete;
  FakeLookup& operator=(const FakeLookup&) = delete;

 private:
  // Static because the replacement calls are lambdas without captures and cannot reach an
  // instance.
  static inline std::vector<std::string> addresses_;
  static inline std::vector<test::SocketAddress> unreachable_;
  PlatformCalls saved_;
};

TEST(OpenTcpConnection, TriesANamesAddressesInOrderUntilOneConnects) {
  enum Role { Refusing, Unreachable, Silent, Listening };
  struct Case {
    const char* name;
    std::vector<Role> roles;
    int reached;  // the index of the address that must be reached; -1: none
  };
  const Case cases[] = {
      {"a refusal, then a server", {Refusing, Listening}, 1},
      {"an unreachable address, then a server", {Unreachable, Refusing, Listening}, 2},
      {"a silent address, then a server", {Silent, Listening}, 1},
      {"two servers: the first", {Listening, Listening}, 0},
      {"a server behind a silent one and a refusal", {Silent, Refusing, Silent, Listening}, 3},
      {"nothing listens", {Refusing, Unreachable, Refusing}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> addresses, unreachable;
    std::vector<std::unique_ptr<ScriptedPeer>> servers;
    std::vector<std::unique_ptr<test::Listener>> passedOver;
    std::vector<std::unique_ptr<SilentAddress>> silent;
    for (std::size_t i = 0; i < c.roles.size(); ++i) {
      // Role i gets TestAddress(i), on the same port for all roles. A Refusing address needs no
      // setup: with nothing listening there, the system refuses the connect.
      addresses.push_back(TestAddress(static_cast<int>(i)));
      if (c.roles[i] == Unreachable) unreachable.push_back(addresses.back());
      if (c.roles[i] == Silent)
        silent.push_back(std::make_unique<SilentAddress>(addresses.back(), kPort));
      // A server behind the winning one is a bare listener, used later to check that no connection
      // reached it. In the "two servers" row that is index 1.
      if (c.roles[i] == Listening && static_cast<int>(i) != c.reached)
        passedOver.push_back(std::make_unique<test::Listener>(addresses.back(), kPort));
      if (c.roles[i] == Listening && static_cast<int>(i) == c.reached) {
        servers.push_back(std::make_unique<ScriptedPeer>(addresses.back(), kPort));
        servers.back()->Send("server " + std::to_string(i) + "\r\n").Start();
      }
    }
    const int before = OpenDescriptorCount();
    SocketHandle socket;
    {
      // The block ends the fake lookup right after the connect, so the real calls and default
      // limits are back before the socket is read.
      const FakeLookup lookup(addresses, unreachable);
      // Waiting out the whole limit on a silent address would fail the connect.
      SocketTimeLimits().connect = 3s;
      socket = OpenTcpConnection("server.test", kPort);
    }
    if (c.reached < 0) {
      EXPECT_EQ(socket, -1);
    } else {
      ASSERT_GT(socket, 0);
      EXPECT_EQ(FirstLine(socket), "server " + std::to_string(c.reached));
    }
    // Comes before the count because the peers run in this process, where an accepted socket still
    // open would add to the number.
    for (const auto& server : servers) server->Received();  // it closed its end too
    EXPECT_EQ(OpenDescriptorCount(), before) << "an attempt that did not win is left open";
    for (const auto& listener : passedOver) EXPECT_FALSE(listener->Reached());
  }
}

TEST(OpenTcpConnection, TheConnectLimitHoldsForAllTheAddressesTogether) {
  const SilentAddress first(TestAddress(0), kPort), second(TestAddress(1), kPort);
  const FakeLookup lookup({TestAddress(0), TestAddress(1)}, {});
  SocketTimeLimits().connect = 600ms;
  const auto start = Clock::now();
  EXPECT_EQ(OpenTcpConnection("server.test", kPort), -1);
  const auto took = Clock::now() - start;
  // Two silent addresses share one limit of 600 ms, so the call must last at least that long. With
  // a limit for each it would take about 1200 ms, which the upper bound of 1100 ms rules out.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 1100ms) << "each address had a limit of its own";
}

TEST(LastConnectFailure, TellsTheMostTellingFailureOfANamesAddresses) {
  enum Role { Refusing, Unreachable, Silent, Listening };
  struct Case {
    const char* name;
    std::vector<Role> roles;
    ConnectFailure failure;
  };
  // A refusal outranks a time-out, and a time-out outranks an unreachable address, wherever they
  // stand in the order. A connection that succeeds in the end reports None, even after a refusal.
  const Case cases[] = {
      {"the lookup fails", {}, ConnectFailure::HostNotFound},
      {"a refusal", {Refusing}, ConnectFailure::Refused},
      {"an unreachable address", {Unreachable}, ConnectFailure::Unreachable},
      {"a silent address", {Silent}, ConnectFailure::TimedOut},
      {"a refusal between unreachable ones",
       {Unreachable, Refusing, Unreachable},
       ConnectFailure::Refused},
      {"a refusal and a silent address", {Silent, Refusing}, ConnectFailure::Refused},
      {"an unreachable and a silent address", {Unreachable, Silent}, ConnectFailure::TimedOut},
      {"a server after a refusal", {Refusing, Listening}, ConnectFailure::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> addresses, unreachable;
    std::vector<std::unique_ptr<SilentAddress>> silent;
    std::vector<std::unique_ptr<ScriptedPeer>> servers;
    for (std::size_t i = 0; i < c.roles.size(); ++i) {
      addresses.push_back(TestAddress(static_cast<int>(i)));
      if (c.roles[i] == Unreachable) unreachable.push_back(addresses.back());
      if (c.roles[i] == Silent)
        silent.push_back(std::make_unique<SilentAddress>(addresses.back(), kPort));
      if (c.roles[i] == Listening) {
        servers.push_back(std::make_unique<ScriptedPeer>(addresses.back(), kPort));
        servers.back()->Start();
      }
    }
    const FakeLookup lookup(addresses, unreachable);
    // Kept short because a row with a lone silent address has to wait the limit out.
    SocketTimeLimits().connect = 600ms;
    const SocketHandle socket = OpenTcpConnection("server.test", kPort);
    EXPECT_EQ(socket >= 0, c.failure == ConnectFailure::None);
    EXPECT_EQ(LastConnectFailure(), c.failure);
    if (socket >= 0) GracefulClose(socket);
  }
}

// The real platform: a refused port, address 0, an unknown name, a connect to no peer; each
// thread has its own answer.
TEST(LastConnectFailure, IsTheCallingThreadsOwn) {
  EXPECT_EQ(OpenTcpConnection(TestAddress(), kPort), -1);  // nothing listens there
  EXPECT_EQ(LastConnectFailure(), ConnectFailure::Refused);
  // An address refused before any connect is reported as HostNotFound, not as Refused; the same
  // goes for a connect to the peer of no socket.
  EXPECT_EQ(OpenTcpConnection("0.0.0.0", kPort), -1);
  EXPECT_EQ(LastConnectFailure(), ConnectFailure::HostNotFound);
  EXPECT_EQ(OpenTcpConnectionToPeer(-1, kPort), -1);
  EXPECT_EQ(LastConnectFailure(), ConnectFailure::HostNotFound);

  ScriptedPeer server(TestAddress(), kPort);
  server.Start();
  const SocketHandle socket = OpenTcpConnection(TestAddress(), kPort);
  ASSERT_GT(socket, 0);
  // A success clears the failure left by the calls before it.
  EXPECT_EQ(LastConnectFailure(), ConnectFailure::None);
  std::thread other([] {
    EXPECT_EQ(OpenTcpConnection(TestAddress(1), kPort), -1);
    EXPECT_EQ(LastConnectFailure(), ConnectFailure::Refused);
  });
  // Joined before the next check, so the other thread's refusal has been recorded by the time this
  // thread asks for its own result.
  other.join();
  EXPECT_EQ(LastConnectFailure(), ConnectFailure::None) << "another thread's failure showed";
  GracefulClose(socket);

  const std::string why = test::PrivateResolver::WhyUnavailable();
  // Skips just the part that needs the private resolver; the checks above have run by then.
  if (!why.empty()) GTEST_SKIP() << why;
  // The hosts file knows a different name, so the lookup below runs for real and finds nothing.
  const test::PrivateResolver resolver({"::1 known.telwire.test"}, test::FirstFamily::IPv6);
  EXPECT_EQ(OpenTcpConnection("unknown.telwire.test", kPort), -1);
  EXPECT_EQ(LastConnectFailure(), ConnectFailure::HostNotFound);
}

// The real resolver, given a hosts file of the test's own: a name of both families whose
// first address (whichever family comes first) refuses, and whose second one listens.
TEST(OpenTcpConnection, ResolvesANameForBothFamiliesAndTakesTheOneThatListens) {
  const std::string why = test::PrivateResolver::WhyUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string name = "both-families.telwire.test";
  for (const test::FirstFamily first : {test::FirstFamily::IPv6, test::FirstFamily::IPv4}) {
    const bool ipv6First = first == test::FirstFamily::IPv6;
    SCOPED_TRACE(ipv6First ? "IPv6 first" : "IPv4 first");
    const test::PrivateResolver resolver({"::1 " + name, TestAddress() + " " + name}, first);
    const std::vector<std::string> order = ipv6First
                                               ? std::vector<std::string>{"::1", TestAddress()}
                                               : std::vector<std::string>{TestAddress(), "::1"};
    // Makes sure the resolver gives the intended order. Otherwise the listening address might come
    // first and the step past a refusal would go untested.
    ASSERT_EQ(test::LookedUpAddresses(name), order);
    // Only the second address gets a peer, so the first one refuses on kPort. The family reached
    // must therefore be the opposite of the one looked up first.
    ScriptedPeer second(order[1], kPort);
    second.Send("second\r\n").Start();
    const SocketHandle socket = OpenTcpConnection(name, kPort);
    ASSERT_GT(socket, 0);
    EXPECT_EQ(PeerFamily(socket), ipv6First ? AddressFamily::IPv4 : AddressFamily::IPv6);
    EXPECT_EQ(FirstLine(socket), "second");
  }
}

}  // namespace
}  // namespace telwire
