/*
 * Runs the text channel against a scripted peer on real sockets and checks how received bytes
 * become lines, how output is buffered and sent, and what happens at a mark, a cap, a close or
 * misuse. A test queues the peer's steps first; connecting then starts the peer, opens the socket
 * and attaches an input and an output stream that share its handle. Table tests open a fresh
 * connection per row instead. ReceiveLine gives an empty string both for an empty line and at the
 * end, so the tests ask InputExhausted to tell them apart.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ScriptedPeer.h"
#include "telwire/Exception.h"
#include "telwire/InOutResult.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using test::ScriptedPeer;
using test::TestAddress;

constexpr Port kPort = 7000;

// A connection to a scripted peer with a text channel attached to it.
class Channel : public ::testing::Test {
 protected:
  // Built but not started, so a test can still queue steps; Connect starts it.
  ScriptedPeer peer{TestAddress(), kPort};
  SocketTextStream input{}, output{};
  // Stays -1 in a test that never calls Connect, and is set back to -1 by a test that has already
  // closed the number itself.
  SocketHandle socket = -1;

  void Connect() {
    peer.Start();
    socket = OpenTcpConnection(TestAddress(), kPort);
    ASSERT_GT(socket, 0);
    AttachTextChannel(socket, input, output);
  }
  void TearDown() override { GracefulClose(socket); }
};

struct Framing {
  const char* name;
  std::vector<std::string> blocks;  // each block reaches the client in a receive of its own
  std::vector<std::string> lines;   // what ReceiveLine gives, in order
  bool exhaustedAfter;              // InputExhausted after those lines (the peer holds on)
  bool markIsData = false;          // the stream takes 0x1A as a plain byte
};

TEST_F(Channel, FramesLinesAsTheyArrive) {
  const std::string longLine(1000, 'q');
  // A mark within a line ends its text, and the rest up to the line end is skipped: ab, mark, cd
  // gives "ab", then "ef". The literals are split after \x1A because a hex escape swallows
  // following hex digits, and c and d are such digits.
  const Framing cases[] = {
      {"CR LF and LF", {"abc\r\ndef\n"}, {"abc", "def"}, false},
      {"a lone CR is dropped", {"a\rb\r\n"}, {"ab"}, false},
      {"empty lines", {"\r\n\r\n"}, {"", ""}, false},
      {"CR LF split over two receives", {"abc\r", "\ndef\n"}, {"abc", "def"}, false},
      {"a CR ending a block, text after it", {"ab\r", "cd\n"}, {"abcd"}, false},
      {"a 1000-byte line", {longLine + "\r\n"}, {longLine}, false},
      {"a mark inside a block",
       {"ab\x1A"
        "cd\r\nef\r\n"},
       {"ab", "ef"},
       false},
      {"a mark after a line",
       {"ab\r\n\x1A"
        "cd\r\n"},
       {"ab"},
       true},
      {"a mark opening a block",
       {"ab\r\n",
        "\x1A"
        "cd\r\n"},
       {"ab", "", ""},
       true},
      {"a mark as data inside a block",
       {"ab\x1A"
        "cd\r\nef\r\n"},
       {"ab\x1A"
        "cd",
        "ef"},
       false,
       true},
      {"a mark as data opening a block",
       {"ab\r\n",
        "\x1A"
        "cd\r\n"},
       {"ab",
        "\x1A"
        "cd"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's peer. It uses TestAddress(1) because the fixture's peer is already built
    // on TestAddress() with the same port.
    ScriptedPeer peer(TestAddress(1), kPort);
    // The stall keeps the connection open after the last block, so InputExhausted has to find the
    // end in the mark and not in a close.
    peer.SendBlocks(c.blocks).Stall(std::chrono::milliseconds(300));
    peer.Start();
    const SocketHandle s = OpenTcpConnection(TestAddress(1), kPort);
    ASSERT_GT(s, 0);
    SocketTextStream in{}, out{};
    AttachTextChannel(s, in, out);
    if (c.markIsData) TakeEndMarkAsData(in);
    for (const auto& expected : c.lines) EXPECT_EQ(ReceiveLine(in), expected);
    // A row with false leaves the end unchecked; it does not claim that more input follows.
    if (c.exhaustedAfter) {
      EXPECT_TRUE(InputExhausted(in));
    }
    GracefulClose(s);
  }
}

// Every byte but LF, CR and the mark is text, wherever it stands in the buffer: the control
// bytes next to them (0x09, 0x0B, 0x0C, 0x19, 0x1B) and the high ones included, and a line
// end at each offset of the scan's eight-byte steps.
TEST_F(Channel, KeepsEveryOtherByteAndFindsALineEndAtEveryOffset) {
  // Ends up with 253 bytes, the 256 values less LF, CR and the mark. It starts with a zero byte,
  // so the lines must be handled by length and not as C strings.
  std::string text;
  for (int byte = 0; byte < 256; ++byte)
    if (byte != '\n' && byte != '\r' && byte != 0x1A) text += static_cast<char>(byte);
  std::vector<std::string> lines;
  std::string sent;
  for (std::size_t length = 0; length < 40; ++length) {
    // The start moves by 5 with each length, so the lines carry different bytes. The last one
    // starts at 39 * 5 = 195 and ends at 234, inside the 253 bytes, so substr never shortens a
    // line.
    lines.push_back(text.substr(length * 5 % text.size(), length));
    sent += lines.back() + (length % 2 == 0 ? "\r\n" : "\n");
  }
  lines.push_back(text);
  sent += text + "\r\n" + "a\x1A" + "b\r\n";
  peer.Send(sent).Stall(std::chrono::milliseconds(200));
  Connect();
  for (const std::string& line : lines) EXPECT_EQ(ReceiveLine(input), line);
  EXPECT_EQ(ReceiveLine(input), "a") << "the mark ends the line";
  EXPECT_TRUE(InputExhausted(input));
}

TEST_F(Channel, ABoundedLineCutsTheInputOffPastItsCap) {
  // The second line holds just one byte of text, x, but the 300 CRs before it pass the cap of 100.
  // The call then fails, empties the line and ends the input, so "after" is not handed out.
  peer.Send("abc\r\n" + std::string(300, '\r') + "x\r\nafter\r\n")
      .Stall(std::chrono::milliseconds(200));
  Connect();
  std::string line;
  EXPECT_TRUE(ReceiveBoundedLine(input, 3, line));
  EXPECT_EQ(line, "abc") << "a line of exactly the cap is whole";
  EXPECT_FALSE(ReceiveBoundedLine(input, 100, line)) << "dropped CRs count against the cap";
  EXPECT_EQ(line, "");
  EXPECT_TRUE(InputExhausted(input)) << "nothing is read past the cap";
}

TEST_F(Channel, ABoundedLineCountsWhatItSkipsAfterAMark) {
  // The text before the mark is a single byte, far below the cap of 100; it is the 300 skipped
  // bytes that exceed it.
  peer.Send("a\x1A" + std::string(300, 'x') + "\r\nafter\r\n")
      .Stall(std::chrono::milliseconds(200));
  Connect();
  std::string line;
  EXPECT_FALSE(ReceiveBoundedLine(input, 100, line));
  EXPECT_TRUE(InputExhausted(input));
}

// The cap of a reply or a body counts every byte since its start, the line ends included:
// lines of 5 and 7 bytes on the wire fit a cap of 12 exactly; a cap of 11 stops the second,
// and so does a line limit of 4 against its 5 bytes of text.
TEST_F(Channel, ACappedLineCountsEverythingSinceItsStartAndCutsTheInputOffPastIt) {
  // SIZE_MAX takes the line limit out of play. The dropped CR counts for that limit too: the
  // second line is 5 bytes up to its line end, though the 4 bytes "dfgh" are handed out.
  const struct {
    std::size_t cap;
    std::size_t maxLength;
    bool secondWhole;
  } cases[] = {{12, SIZE_MAX, true}, {11, SIZE_MAX, false}, {12, 4, false}, {12, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + ", line limit " + std::to_string(c.maxLength));
    ScriptedPeer lines(TestAddress(1), kPort);
    lines.Send("abc\r\nd\rfgh\r\nafter\r\n").Stall(std::chrono::milliseconds(200));
    lines.Start();
    const SocketHandle s = OpenTcpConnection(TestAddress(1), kPort);
    ASSERT_GT(s, 0);
    SocketTextStream in{}, out{};
    AttachTextChannel(s, in, out);
    // Taken once, before the first read, and passed to both calls. With a new start for the second
    // call, its 7 bytes would fit the cap of 11 that 5 + 7 = 12 must exceed.
    const std::int64_t start = BytesTaken(in);
    std::string line;
    EXPECT_TRUE(ReceiveCappedLine(in, start, c.cap, line, c.maxLength));
    EXPECT_EQ(line, "abc");
    EXPECT_EQ(ReceiveCappedLine(in, start, c.cap, line, c.maxLength), c.secondWhole);
    EXPECT_EQ(line, c.secondWhole ? "dfgh" : "");
    EXPECT_EQ(InputExhausted(in), !c.secondWhole) << "the input went on past the cap";
    GracefulClose(s);
  }
}

TEST_F(Channel, CountsEveryByteTakenFromTheWire) {
  peer.Send(
          "ab\r\n\nc\r\r\rd\ne\x1A"
          "fgh\r\nrest")
      .Close();
  Connect();
  const struct {
    std::string line;
    // Running total with dropped CRs, skipped text, the mark and line ends included: 4, then 1 for
    // the bare LF, 6 for c, three CRs, d and LF, 7 for the line with the mark, and 4 for "rest",
    // which has no line end.
    std::int64_t taken;
  } steps[] = {{"ab", 4}, {"", 5}, {"cd", 11}, {"e", 18}, {"rest", 22}, {"", 22}};
  for (const auto& step : steps) {
    EXPECT_EQ(ReceiveLine(input), step.line);
    EXPECT_EQ(BytesTaken(input), step.taken) << "after " << step.line;
  }
  EXPECT_TRUE(InputExhausted(input));
  EXPECT_EQ(BytesTaken(input), 22) << "the end of input is no byte";
}

TEST_F(Channel, EndsInputWhenThePeerCloses) {
  // Text cut off by the close is still handed out as a line; reads after it give empty strings and
  // raise nothing.
  peer.Send("abc").Close();
  Connect();
  EXPECT_EQ(ReceiveLine(input), "abc");
  EXPECT_TRUE(InputExhausted(input));
  EXPECT_EQ(ReceiveLine(input), "");
  EXPECT_EQ(ReceiveLine(input), "");
  EXPECT_TRUE(InputExhausted(input));
}

TEST_F(Channel, EndsInputWhenThePeerResets) {
  // The pause lets "ab" arrive before the reset, since a reset can discard data the receiver has
  // not read yet. The reset itself reads as end of input, not as an exception.
  peer.Send("ab\r\n").Stall(std::chrono::milliseconds(100)).Reset();
  Connect();
  EXPECT_EQ(ReceiveLine(input), "ab");
  EXPECT_EQ(ReceiveLine(input), "");
  EXPECT_TRUE(InputExhausted(input));
}

TEST_F(Channel, SendsTheBytesOfPiecesAndLinesUnchanged) {
  Connect();
  // Pieces go out without a line end and numbers as decimal text, while TransmitLine adds CR LF. A
  // CR, a mark or a high byte inside the text is passed through.
  TransmitText(output, "ab");
  TransmitText(output, std::int64_t{-12});
  TransmitLine(output, "cd\r\x1A\xff");
  TransmitLine(output, "");
  CloseStream(output);
  EXPECT_EQ(peer.Received(), "ab-12cd\r\x1A\xff\r\n\r\n");
}

TEST_F(Channel, FlushesExactlyWhenTheBufferFills) {
  Connect();
  // The buffer holds 128 bytes: 126 + 2 fills it and leaves position 0. Of the next 200, 128 go
  // out and 72 stay. TransmitLine then sends what is buffered without waiting for a full buffer.
  TransmitText(output, std::string(126, 'a'));
  EXPECT_EQ(output.position, 126);
  TransmitText(output, std::string(2, 'b'));
  EXPECT_EQ(output.position, 0) << "a buffer that became full is sent at once";
  TransmitText(output, std::string(200, 'c'));
  EXPECT_EQ(output.position, 72);
  TransmitLine(output, "");
  EXPECT_EQ(output.position, 0);
  CloseStream(output);
  EXPECT_EQ(peer.Received(), std::string(126, 'a') + "bb" + std::string(200, 'c') + "\r\n");
}

TEST_F(Channel, ClosingTwiceClosesOnce) {
  Connect();
  TransmitLine(output, "bye");
  EXPECT_NO_THROW(CloseStream(output));
  EXPECT_EQ(output.handle, -1);
  EXPECT_EQ(input.handle, socket) << "the partner keeps its handle";
  // A stream that was closed accepts another close, unlike one that was never attached, which
  // raises 103 in ChannelMisuse.
  EXPECT_NO_THROW(CloseStream(output));
  EXPECT_EQ(peer.Received(), "bye\r\n");
}

// A closed input stream is at end of input, whatever it had buffered, and hands out no byte
// of its buffer: neither what was received nor the end mark it had stored.
TEST_F(Channel, AClosedInputStreamIsAtEndOfInput) {
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"lines still buffered", "first\r\nsecond\r\nthird\r\n"},
      {"the end mark stored", "only\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer server(TestAddress(1), kPort);
    server.Send(c.sent).Close();
    server.Start();
    const SocketHandle connection = OpenTcpConnection(TestAddress(1), kPort);
    ASSERT_GT(connection, 0);
    SocketTextStream in{}, out{};
    AttachTextChannel(connection, in, out);
    ASSERT_EQ(ReceiveLine(in), c.sent.substr(0, c.sent.find('\r')));
    InputExhausted(in);  // the rest is buffered, or the end mark stored
    CloseStream(in);
    EXPECT_TRUE(InputExhausted(in));
    EXPECT_EQ(ReceiveLine(in), "");
    EXPECT_EQ(ReceiveLine(in), "");
    EXPECT_TRUE(InputExhausted(in));
    server.Received();
  }
}

TEST_F(Channel, AStreamWhosePartnerClosedNeverReadsALaterSocket) {
  peer.Stall(std::chrono::milliseconds(100)).Close();
  // Built before the connection opens, so that its own descriptors cannot take the number that
  // CloseStream(output) frees.
  ScriptedPeer next(TestAddress(2), kPort);
  Connect();
  CloseStream(output);
  next.Send("not yours\r\n").Stall(std::chrono::milliseconds(300));
  next.Start();
  const SocketHandle reused = OpenTcpConnection(TestAddress(2), kPort);
  // A precondition of the test: if the new connection had another number, the old input stream
  // could not reach it and the checks below would prove nothing.
  ASSERT_EQ(reused, socket) << "the platform hands out the number again";
  // Read before the new streams are attached: had the old stream taken bytes from the new
  // connection, "not yours" would be missing below.
  EXPECT_EQ(ReceiveLine(input), "");
  EXPECT_TRUE(InputExhausted(input));
  SocketTextStream in{}, out{};
  AttachTextChannel(reused, in, out);
  EXPECT_EQ(ReceiveLine(in), "not yours");
  GracefulClose(reused);
  // The number was closed just above, so TearDown must not close it again.
  socket = -1;
}

TEST(ChannelMisuse, RaisesTheIoCodes) {
  SocketTextStream never{};
  SocketTextStream input{}, output{};
  // No connection is needed: attaching to -1 still makes one stream an input and the other an
  // output, which is what codes 104 and 105 depend on.
  AttachTextChannel(-1, input, output);
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
  };
  const Case cases[] = {
      {"close unattached", [&] { CloseStream(never); }, 103},
      {"line to unattached", [&] { TransmitLine(never, "x"); }, 103},
      {"line to input", [&] { TransmitLine(input, "x"); }, 105},
      {"read output", [&] { ReceiveLine(output); }, 104},
      {"test output", [&] { InputExhausted(output); }, 104},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": nothing raised";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Code(), c.code) << c.name;
      EXPECT_EQ(e.Message(), "I/O error " + std::to_string(c.code)) << c.name;
    }
  }
  EXPECT_NO_THROW(TransmitText(input, "x")) << "a piece has no check of its own";
  // TransmitText raises nothing but leaves its code pending here. It is cleared afterwards so that
  // it does not carry over into later tests.
  EXPECT_EQ(InOutResult(), 105);
  SetInOutResult(0);
}

}  // namespace
}  // namespace telwire
