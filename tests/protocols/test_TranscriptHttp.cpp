// The transcript of an HTTP fetch explains what the engine that ran decided: the face's
// HTTP/1.1 or the demonstration client's HTTP/1.0, interim answers, the body's framing, and
// every hop of a redirect from its own request line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "telwire/HttpSock.h"
#include "telwire/HttpTransfer.h"
#include "telwire/Transcript.h"

namespace telwire {
namespace {

using test::ScriptedPeer;
using test::TestAddress;

// A line of the transcript: what crossed, and its explanation ("" for none).
struct Row {
  // The side mark, "C:", "S:" or "*", stays in front, and trailing spaces are gone, so an empty
  // line that crossed is just "C:" or "S:".
  std::string wire;
  std::string why;
};

// Splits at the first "  # ": "S: 2  # size" gives {"S: 2", "size"}. A line without the mark is
// all wire and has an empty why.
Row Cut(const std::string& line) {
  const std::size_t mark = line.find("  # ");
  std::string wire = line.substr(0, mark);
  // Drops the padding before the mark, so the rows needn't know the column of the explanations.
  // For a wire of spaces only, npos + 1 wraps to 0 and the whole string is erased.
  wire.erase(wire.find_last_not_of(' ') + 1);
  return {wire, mark == std::string::npos ? "" : line.substr(mark + 4)};
}

// The transcript of what the run traced.
std::vector<std::string> TranscriptOf(const std::function<void()>& run) {
  Transcript transcript(TranscriptProtocol::Http);
  std::vector<std::string> lines;
  SetTraceSink([&](const TraceEvent& event) {
    // One event may explain itself in several lines or in none; they are kept in the order of the
    // events.
    for (std::string& line : transcript.Explain(event)) lines.push_back(std::move(line));
  });
  run();
  // The sink refers to the two locals above, so it must be taken out before they go out of scope.
  SetTraceSink({});
  return lines;
}

// The rows in order, other lines allowed between them.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<Row>& rows) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  // Shared by all rows and never reset: each search goes on where the last one stopped, which is
  // what checks the order.
  std::size_t next = 0;
  for (const Row& row : rows) {
    bool found = false;
    // The increment runs before found is tested again, so next is already past a matched line and
    // no line can serve two rows. A row that isn't found uses up the remaining lines, so every row
    // after it fails too; the first failure is the one to read.
    for (; next < lines.size() && !found; ++next) {
      const Row shown = Cut(lines[next]);
      found = shown.wire == row.wire && shown.why == row.why;
    }
    EXPECT_TRUE(found) << "no line \"" << row.wire << "  # " << row.why << "\" in order in\n"
                       << all;
  }
}

// Compared whole, so the FetchPage test, whose status line has a further clause, spells out its
// own text.
const std::string kStatus11 = "status line: version, code, reason (RFC 9112 4)";
const std::string kRequestLine11 = "request line: method, target, version (RFC 9112 3)";

void Transfer(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.followRedirects = true;
  HttpResponse response;
  // The body is ignored here, since the tests read it from the trace. A failed transfer is
  // reported without ending the test, so the transcript is still compared.
  EXPECT_TRUE(TransferPage(request, response, [](std::string_view) { return true; }));
}

TEST(TranscriptHttp, FetchPageIsExplainedAsTheHttp10ClientItIs) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 80);
  // The server answers as HTTP/1.1 although the request is HTTP/1.0, so the expected rows cite RFC
  // 1945 for the request and RFC 9112 for the answer.
  peer.ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab").Close();
  peer.Start();
  const auto lines = TranscriptOf([&] {
    std::string header, body;
    FetchPage(host, "/", header, body);
  });
  ExpectInOrder(
      lines,
      {{"C: GET / HTTP/1.0", "request line: method, target, version (RFC 1945 5.1)"},
       {"C: Connection: Keep-Alive",
        "asks to keep the connection open: the body then ends at its Content-Length"},
       {"C:", "an empty line ends the request (RFC 1945 4.1); the response follows"},
       {"S: HTTP/1.1 200 OK",
        "status line: version, code, reason (RFC 9112 4); the client does not judge it"},
       {"S: Content-Length: 2", "the body's size in bytes (RFC 9110 8.6)"},
       {"S:", "an empty line ends the header (RFC 9112 2.1)"},
       {"* the body ends after 2 bytes, its Content-Length (RFC 9112 6.3), not at the server's "
        "close: the connection was asked to stay open",
        ""},
       {"S: ab", "the body: its lines run together, their line ends dropped"}});
}

TEST(TranscriptHttp, TheFaceIsExplainedAsHttp11WithItsInterimAnswersAndChunks) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 80);
  // Both answers leave in one send. The 100 ends at its own empty line and has no body; the 200
  // has one chunk of 2 bytes, "ab", then the last chunk of size 0 and the empty line that ends the
  // trailer.
  peer.ExpectLinesUntil("")
      .Send(
          "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "2\r\nab\r\n0\r\n\r\n")
      .Close();
  peer.Start();
  const auto lines = TranscriptOf([&] { Transfer("http://" + host + "/"); });
  ExpectInOrder(
      lines, {{"C: GET / HTTP/1.1", kRequestLine11},
              {"C: Connection: close",
               "asks the server to close the connection after its answer (RFC 9112 9.6)"},
              {"C:", "an empty line ends the request's header (RFC 9112 2.1); the answer follows"},
              {"S: HTTP/1.1 100 Continue", kStatus11},
              {"* an interim answer (100, RFC 9110 15.2): the final answer follows", ""},
              {"S: HTTP/1.1 200 OK", kStatus11},
              {"S: Transfer-Encoding: chunked", "the body's transfer codings (RFC 9112 6.1)"},
              {"* the body comes in chunks, each after its size in hexadecimal, the last of size 0 "
               "(RFC 9112 7.1)",
               ""},
              {"S: 2", "the chunked framing: a chunk's size, a chunk's end or the trailer"}});
}

TEST(TranscriptHttp, EveryHopOfARedirectIsExplainedFromItsRequestLine) {
  // Two addresses, because both peers listen on port 80, the one a URL without a port leads to.
  const std::string first = TestAddress(0), second = TestAddress(1);
  ScriptedPeer moved(first, 80), target(second, 80);
  // The body "old" has 3 bytes and the target's "ok" has 2, so the Content-Length rows tell the
  // hops apart.
  moved.ExpectLinesUntil("")
      .Send("HTTP/1.1 302 Found\r\nLocation: http://" + second +
            "/b\r\nContent-Length: 3\r\n\r\nold")
      .Close();
  target.ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").Close();
  // Both peers must be listening before the transfer, which goes from one to the other within a
  // single call.
  moved.Start();
  target.Start();
  const auto lines = TranscriptOf([&] { Transfer("http://" + first + "/a"); });
  ExpectInOrder(lines, {{"C: GET /a HTTP/1.1", kRequestLine11},
                        {"S: HTTP/1.1 302 Found", kStatus11},
                        {"S: Content-Length: 3", "the body's size in bytes (RFC 9110 8.6)"},
                        {"C: GET /b HTTP/1.1", kRequestLine11},
                        {"S: HTTP/1.1 200 OK", kStatus11},
                        {"S: Content-Length: 2", "the body's size in bytes (RFC 9110 8.6)"},
                        {"* the body ends after 2 bytes, its Content-Length (RFC 9112 6.3)", ""}});
}

}  // namespace
}  // namespace telwire
