// The trace sink: what the layer tells it of a connection and the lines crossing it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "telwire/Trace.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using test::ScriptedPeer;
using test::TestAddress;

// Both tests use this port; what keeps their peers apart is the address from TestAddress.
constexpr Port kPort = 7070;

// Every event as "Kind text number", for one comparison.
struct Recorded {
  // Kept in order of arrival, so the comparison checks the sequence as well as the contents.
  std::vector<std::string> events;
  // The sink holds a pointer to this object, so the object must stay where it is until its
  // destructor takes the sink away.
  Recorded() {
    SetTraceSink([this](const TraceEvent& e) {
      // The kind's numeric value is the index here, so these names must stand in the order of the
      // TraceKind enumerators.
      static const char* const kinds[] = {"Connected",    "NoConnection", "Sent",   "Received",
                                          "InputLimited", "InputEnded",   "Closed", "TlsHandshake"};
      // An empty text still leaves both spaces: an empty line with number 0 becomes "Received  0".
      events.push_back(std::string(kinds[static_cast<int>(e.kind)]) + " " + std::string(e.text) +
                       " " + std::to_string(e.number));
    });
  }
  // Without this, events of a later test would be pushed into a destroyed vector.
  ~Recorded() { SetTraceSink({}); }
};

TEST(TraceSink, TellsTheConnectionAndEveryLineAsItCrosses) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kPort);
  peer.Send("hello\r\n\r\n").ExpectLine().Send("bye\n").Close();
  peer.Start();
  // Set before the connection is opened, or the Connected event would be missed.
  Recorded recorded;
  const SocketHandle socket = OpenTcpConnection(host, kPort);
  ASSERT_GT(socket, 0);
  SocketTextStream input, output;
  AttachTextChannel(socket, input, output);
  EXPECT_EQ(ReceiveLine(input), "hello");
  EXPECT_EQ(ReceiveLine(input), "");
  // One call makes one Sent event, even with a line end inside the text.
  TransmitLine(output, "hi\r\nthere");
  std::string line;
  EXPECT_TRUE(ReceiveBoundedLine(input, 100, line));
  EXPECT_TRUE(InputExhausted(input));  // the peer has closed
  // Asking again must not add a second InputEnded, and the read after it adds no Received.
  EXPECT_TRUE(InputExhausted(input));
  EXPECT_EQ(ReceiveLine(input), "") << "end of input is no line";
  LimitInput(input, 0);
  CloseStream(output);
  EXPECT_EQ(OpenTcpConnection(TestAddress(1), kPort), -1);
  const std::vector<std::string> expected = {"Connected " + host + " 7070",
                                             "Received hello 0",
                                             "Received  0",
                                             "Sent hi\r\nthere 0",
                                             "Received bye 0",
                                             "InputEnded closed by the peer 0",
                                             "InputLimited  0",
                                             "Closed  0",
                                             "NoConnection " + TestAddress(1) + " 7070"};
  // The whole list is compared, so an extra, missing or reordered event fails the test.
  EXPECT_EQ(recorded.events, expected);
}

TEST(TraceSink, OffTellsNothing) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kPort);
  peer.Send("hello\r\n").ExpectLine().Close();
  peer.Start();
  std::vector<std::string> events;
  SetTraceSink([&](const TraceEvent&) { events.push_back("event"); });
  // The recording sink is set first and then replaced by an empty one, so this shows that a sink
  // can be switched off again.
  SetTraceSink({});
  const SocketHandle socket = OpenTcpConnection(host, kPort);
  SocketTextStream input, output;
  AttachTextChannel(socket, input, output);
  EXPECT_EQ(ReceiveLine(input), "hello");
  TransmitLine(output, "hi");
  CloseStream(output);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace telwire
