// The read-ahead of a plaintext connection: a small receive takes what the kernel has, and the
// receives after it are served from what it holds, in order, without changing what a reader
// of the text channel or of the raw socket gets; a handshake refuses bytes it still holds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PlatformCalls.h"
#include "PlatformFake.h"
#include "ScriptedPeer.h"
#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;
using test::TestAddress;

constexpr Port kPort = 7000;

// A line of exactly the text channel's buffer, CR LF included: it ends at a refill's edge.
std::string LineOfOneRefill(const std::string& text) {
  return text + std::string(SocketTextStream::kBufferSize - 2 - text.size(), '.') + "\r\n";
}

// Waits until the socket has at least the bytes waiting (held or in the kernel).
bool AwaitPending(SocketHandle socket, int bytes) {
  for (int i = 0; i < 200; ++i) {
    if (PendingBytes(socket) >= bytes) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// RFC 3207 4.2: the go-ahead line ends exactly where a refill of the channel ends, so the
// channel holds nothing more; bytes that came with it are held in the read-ahead alone, and
// must stop the handshake as bytes buffered in the channel do.
TEST(ReadAhead, AHandshakeRefusesBytesReceivedAheadOfItAndOnlyThose) {
  const std::string goAhead = LineOfOneRefill("220 go ahead");
  const struct {
    const char* name;
    std::string after;  // what the server sends right after the go-ahead line
    bool refused;
  } cases[] = {
      {"nothing after the go-ahead", "", false},
      {"an injection right after it", "250-injected\r\n250 AUTH PLAIN\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(TestAddress(), kPort);
    peer.Send(goAhead + c.after).Stall(300ms).Close();
    peer.Start();
    const SocketHandle socket = OpenTcpConnection(TestAddress(), kPort);
    ASSERT_GT(socket, 0);
    SocketTextStream input{}, output{};
    AttachTextChannel(socket, input, output);
    ASSERT_TRUE(WaitReadable(socket, 2s));
    if (!c.after.empty()) {
      ASSERT_TRUE(AwaitPending(socket, static_cast<int>(goAhead.size())));
    }
    EXPECT_EQ(ReceiveLine(input), goAhead.substr(0, goAhead.size() - 2));
    EXPECT_EQ(input.position, input.end) << "the line did not end at the refill's edge";
    EXPECT_FALSE(StartTlsOnChannel(input, "localhost"));  // the peer speaks no TLS
    const std::string failure = TlsFailure(socket);
    GracefulClose(socket);
    const std::string sent = peer.Received();
    if (c.refused) {
      EXPECT_EQ(failure, "The server sent data before the TLS handshake");
      EXPECT_EQ(sent, "") << "a handshake began over the injected bytes";
    } else {
      EXPECT_NE(failure, "The server sent data before the TLS handshake");
      EXPECT_EQ(sent.substr(0, 1), "\x16") << "no ClientHello went out";
    }
  }
}

// Text the layer's receives take from a stand-in socket: at most what is asked each time, and
// the peer's close after it; every platform receive is counted with the length it asked for.
struct CountedFeed {
  static inline std::string text;
  static inline std::vector<std::size_t> asked;
  static ssize_t Receive(int, void* buffer, std::size_t length, int) {
    asked.push_back(length);
    const std::size_t n = std::min(length, text.size());
    text.copy(static_cast<char*>(buffer), n);
    text.erase(0, n);
    return static_cast<ssize_t>(n);
  }
};

TEST(ReadAhead, TheChannelsRefillsOfManyLinesCostAFewPlatformReceives) {
  test::PlatformFake fake;
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + " of the reply\r\n";
  CountedFeed::text = lines;
  CountedFeed::asked.clear();
  Platform().recv = &CountedFeed::Receive;
  SocketTextStream input{}, output{};
  AttachTextChannel(fake.socket(), input, output);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(ReceiveLine(input), "line " + std::to_string(i) + " of the reply");
  EXPECT_TRUE(InputExhausted(input));
  EXPECT_EQ(BytesTaken(input), static_cast<std::int64_t>(lines.size()));
  EXPECT_LE(CountedFeed::asked.size(), 4u) << "a platform receive for each refill";
  for (const std::size_t length : CountedFeed::asked)
    EXPECT_GT(length, static_cast<std::size_t>(SocketTextStream::kBufferSize));
}

// A raw reader after the channel, or beside it, gets what it got before: the bytes after the
// channel's buffer in order, the kernel's after the held ones, and pieces as large as asked
// for while the kernel has them; PendingBytes and the readiness probes count held bytes.
TEST(ReadAhead, RawReceivesGetTheHeldBytesFirstAndPiecesAsLargeAsAskedFor) {
  const std::string first = LineOfOneRefill("first") + std::string(1500, 'a');
  const std::string second(1500, 'b');
  ScriptedPeer peer(TestAddress(), kPort);
  peer.Send(first).ExpectLine().Send(second).Stall(300ms).Close();
  peer.Start();
  const SocketHandle socket = OpenTcpConnection(TestAddress(), kPort);
  ASSERT_GT(socket, 0);
  SocketTextStream input{}, output{};
  AttachTextChannel(socket, input, output);
  ASSERT_TRUE(AwaitPending(socket, static_cast<int>(first.size())));
  EXPECT_EQ(ReceiveLine(input), first.substr(0, SocketTextStream::kBufferSize - 2));

  EXPECT_EQ(PendingBytes(socket), 1500) << "the held bytes were not counted";
  EXPECT_TRUE(PollReadable(socket));
  EXPECT_TRUE(WaitReadable(socket, 0ms));
  char piece[1024];
  ASSERT_EQ(telwire::recv(socket, piece, sizeof piece, 0), 1024);
  EXPECT_EQ(std::string(piece, 1024), std::string(1024, 'a'));

  TransmitLine(output, "more");
  ASSERT_TRUE(AwaitPending(socket, 476 + 1500));
  ASSERT_EQ(telwire::recv(socket, piece, sizeof piece, 0), 1024) << "a piece cut at the held end";
  EXPECT_EQ(std::string(piece, 1024), std::string(476, 'a') + std::string(548, 'b'));

  std::string large(1 << 20, '\0');
  ASSERT_EQ(telwire::recv(socket, large.data(), static_cast<int>(large.size()), 0), 952);
  EXPECT_EQ(large.substr(0, 952), std::string(952, 'b'));
  EXPECT_EQ(telwire::recv(socket, piece, sizeof piece, 0), 0);  // the peer's close
  GracefulClose(socket);
}

}  // namespace
}  // namespace telwire
