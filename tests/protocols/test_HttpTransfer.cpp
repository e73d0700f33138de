// The HTTP face: requests as sent, bodies byte for byte in every framing, cut and broken
// responses, redirects, and one typed outcome from each real cause; against nginx and against
// scripted servers for what nginx will not do.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NoRoute.h"
#include "PlatformCalls.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "SilentAddress.h"
#include "SocketAddress.h"
#include "telwire/HttpTransfer.h"
#include "telwire/Trace.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::NoRoute;
using test::ReadFile;
using test::RealServer;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::SilentAddress;
using test::TestAddress;
using test::TestCertificates;
using test::WriteFile;

// Random bytes that begin with the ones a text reading would change: 0x1A, CR LF, NUL, a lone
// CR and a lone LF.
std::string BinaryBody(std::size_t size, unsigned seed = 1) {
  // The length 8 is given because the literal holds a NUL, at which a plain conversion would stop.
  // A size below 8 cuts this prefix, so size 1 gives 0x1A alone and size 0 an empty string.
  std::string bytes = std::string("\x1A\r\n\0\rx\ny", 8).substr(0, size);
  // mt19937 yields the same sequence for the same seed, so a failing body can be made again from
  // its size and seed.
  std::mt19937 random(seed);
  while (bytes.size() < size) bytes += static_cast<char>(random() & 0xFF);
  return bytes;
}

// What a sink was handed, and in how many pieces.
struct Collected {
  std::string bytes;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  // The sink holds a pointer to this object, so the object must stay in place and outlive the
  // transfer. Each call copies its piece, since a string_view owns nothing, and returns true to
  // let the transfer go on; a sink that returns false makes it fail as LocalFile. Bytes add up
  // over calls, so every transfer needs a Collected of its own.
  ByteSink Sink() {
    return [this](std::string_view piece) {
      bytes.append(piece);
      ++pieces;
      largest = std::max(largest, piece.size());
      return true;
    };
  }
};

// Spells out the whole default request head, in the order in which the fields are expected on the
// wire. more holds complete field lines, each with its CR LF, and stands after the defaults, just
// before the blank line. Tests compare this with what the server received, so a changed default
// field has to be changed here too.
std::string Head(const std::string& method, const std::string& target, const std::string& host,
                 const std::string& more = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: telwire/" TELWIRE_VERSION "\r\nAccept: */*\r\nConnection: close\r\n" +
         more + "\r\n";
}

// The body in the chunked coding, in chunks of uneven sizes, some with extensions, and a last
// chunk with trailers.
std::string Chunked(const std::string& body) {
  // The sizes are used in turn until the body is spent. 70000 is larger than the 64 KiB that one
  // piece handed to a sink may hold, so such a chunk has to arrive in several pieces.
  static const std::size_t sizes[] = {1, 7, 4096, 70000, 3, 65536};
  std::string coded;
  for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
    // The last chunk is cut to what is left: a body of 8 bytes is coded as chunks of 1 and 7, and
    // one of 1000 bytes as 1, 7 and 992. An empty body skips the loop and consists of the last
    // chunk alone.
    const std::size_t n = std::min(sizes[i % 6], body.size() - at);
    char line[40];
    std::snprintf(line, sizeof line, i % 2 ? "%zX ; name=\"v;x\"\r\n" : "%zx\r\n", n);
    coded += line + body.substr(at, n) + "\r\n";
    at += n;
  }
  // The zero chunk carries an extension as well, and two trailer lines stand before the blank line
  // that ends the message. None of this belongs to the body.
  return coded + "0;last=1\r\nTrailer-One: x\r\nServer-Timing: y\r\n\r\n";
}

Outcome Transfer(HttpRequest request, HttpResponse& response, Collected& body) {
  return TransferPage(request, response, body.Sink());
}

HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

// Shorter time limits, so that failures by time come quickly.
class HttpTransferTest : public ::testing::Test {
 protected:
  // SocketTimeLimits gives access to limits that outlive a test, hence the reset in TearDown. The
  // test of failure kinds calls this again between its cases to get back to the same two values.
  void SetUp() override {
    SocketTimeLimits().wait = 2s;
    SocketTimeLimits().lowSpeedTime = 2s;
  }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
  // The fixture is built anew for each test, so each one asks TestAddress for its address and uses
  // it for all servers it starts there.
  const std::string host = TestAddress();
};

// --- requests ----------------------------------------------------------------------------------

TEST_F(HttpTransferTest, SendsTheDefaultFieldsAsTheCallersFieldsChangeThem) {
  // The rows fix how a caller's fields meet the defaults. Names match without regard to case, and
  // a replaced default keeps its place but takes the caller's spelling, so accept stands where
  // Accept was. An empty value removes a default, as for Connection, and sends nothing where there
  // is no default, as for X-None. New fields come last. An empty path is sent as a slash.
  const struct {
    const char* what;
    HttpMethod method;
    std::string path;
    Port port;
    std::vector<HttpField> fields;
    std::string expected;  // with "HOST" for the Host field's value
  } cases[] = {
      {"the defaults", HttpMethod::Get, "/a/b?c=d", 80, {}, Head("GET", "/a/b?c=d", "HOST")},
      {"no path, another port", HttpMethod::Get, "", 8080, {}, Head("GET", "/", "HOST:8080")},
      {"HEAD", HttpMethod::Head, "/x", 80, {}, Head("HEAD", "/x", "HOST")},
      {"fields added, replaced and removed",
       HttpMethod::Get,
       "/",
       80,
       {{"X-One", "1"}, {"accept", "text/html"}, {"Connection", ""}, {"X-None", ""}},
       "GET / HTTP/1.1\r\nHost: HOST\r\nUser-Agent: telwire/" TELWIRE_VERSION
       "\r\naccept: text/html\r\nX-One: 1\r\n\r\n"},
      {"Host and User-Agent replaced",
       HttpMethod::Get,
       "/",
       80,
       {{"Host", "example.org"}, {"User-Agent", "probe/2"}},
       "GET / HTTP/1.1\r\nHost: example.org\r\nUser-Agent: probe/2\r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(host, c.port);
    peer.ExpectLinesUntil("").Send("HTTP/1.1 204 No Content\r\n\r\n").Close();
    peer.Start();
    // The port is written out even when it is 80, yet the Host field is expected to carry it only
    // when it differs from the default, as in HOST:8080.
    HttpRequest request = Get("http://" + host + ":" + std::to_string(c.port) + c.path);
    request.method = c.method;
    request.fields = c.fields;
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(request, response, body);
    EXPECT_TRUE(outcome) << outcome.message;
    std::string expected = c.expected;
    // The search is case-sensitive, so it finds the placeholder and not the field name Host. The
    // row that sets example.org has no placeholder and is compared as it stands.
    if (const std::size_t at = expected.find("HOST"); at != std::string::npos)
      expected.replace(at, 4, host);
    EXPECT_EQ(peer.Received(), expected);
  }
}

// Any token names a method, sent as it stands, with a body when one is given; a name that is no
// token would change the request line and is refused before anything is sent.
TEST_F(HttpTransferTest, SendsAnyMethodByNameWithItsBody) {
  const struct {
    // An empty expected line marks a name that must be refused. GET /x is such a name because its
    // blank would split the request line differently, and so is the empty name.
    std::string name, body, expected;  // the request line, and the body after the head
  } cases[] = {
      {"PUT", "put bytes", "PUT /r HTTP/1.1\r\n"},
      {"DELETE", "", "DELETE /r HTTP/1.1\r\n"},
      {"M-SEARCH", "", "M-SEARCH /r HTTP/1.1\r\n"},
      {"GET /x", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(host, 80);
    peer.ExpectLinesUntil("").Send("HTTP/1.1 204 No Content\r\n\r\n").Close();
    // For the refused names the peer is not started, as no request is to reach it.
    if (!c.expected.empty()) peer.Start();
    HttpRequest request = Get("http://" + host + "/r");
    request.method = HttpMethod::Custom;
    request.methodName = c.name;
    // Without a body both members keep their defaults, and the request must then have no
    // Content-Length field at all.
    if (!c.body.empty()) {
      request.body = BodyFromBytes(c.body);
      request.bodyLength = c.body.size();
    }
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(request, response, body);
    if (c.expected.empty()) {
      EXPECT_EQ(outcome.kind, OutcomeKind::BadInput) << outcome.message;
      continue;
    }
    EXPECT_TRUE(outcome) << outcome.message;
    const std::string received = peer.Received();
    EXPECT_EQ(received.rfind(c.expected, 0), 0u) << received;
    const std::string length = "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n";
    // Both sides are bools: the length field has to be there exactly when the case has a body. PUT
    // with its 9 bytes needs Content-Length: 9, while DELETE and M-SEARCH must not have the field.
    EXPECT_EQ(received.find(length) != std::string::npos, !c.body.empty()) << received;
    EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), c.body);
  }
}

TEST_F(HttpTransferTest, ReachesAnIPv6AddressInBracketsAndNamesItSoInTheHostField) {
  // A port of this test's own on ::1, which every test shares.
  ScriptedPeer peer("::1", 18080);
  peer.ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6").Close();
  peer.Start();
  HttpResponse response;
  Collected body;
  // The URL needs the brackets to keep the address's colons apart from the one before the port,
  // while the peer above takes the bare address. The brackets must come back in the Host field and
  // in response.url.
  const Outcome outcome = Transfer(Get("http://[::1]:18080/six"), response, body);
  ASSERT_TRUE(outcome) << outcome.message;
  EXPECT_EQ(body.bytes, "v6");
  EXPECT_EQ(response.url, "http://[::1]:18080/six");
  EXPECT_EQ(peer.Received(), Head("GET", "/six", "[::1]:18080"));
}

TEST_F(HttpTransferTest, RefusesFieldsThatWouldChangeTheRequestsShape) {
  // The rows cover a value with a line end, a name with a blank, an empty name and a value with a
  // NUL, which is why that string is given its length. Content-Length and Transfer-Encoding are
  // refused in any case of letters: the length is sent from bodyLength, and a second statement
  // about the framing could contradict it.
  const std::vector<HttpField> cases[] = {
      {{"X-A", "1\r\nX-Injected: 1"}},   {{"Bad Name", "1"}},       {{"", "1"}},
      {{"X-A", std::string("a\0b", 3)}}, {{"Content-Length", "5"}}, {{"transfer-encoding", "x"}},
  };
  for (const auto& fields : cases) {
    SCOPED_TRACE(fields[0].name);
    test::Listener listener(host, 80);
    HttpRequest request = Get("http://" + host + "/");
    request.fields = fields;
    HttpResponse response;
    Collected body;
    EXPECT_EQ(Transfer(request, response, body).kind, OutcomeKind::BadInput);
    // The kind alone would not show when the refusal came; this shows that no connection was made
    // for it.
    EXPECT_FALSE(listener.Reached());
  }
}

// Reads the rest of a request: a body of the length given.
std::function<void(int)> ReadBody(std::size_t length, std::string& into) {
  // Only the length is copied; into is held by reference and has to live until the step has run.
  // It should start empty, because its size is what counts as already read.
  return [length, &into](int socket) {
    char buffer[65536];
    while (into.size() < length) {
      // Asking for no more than the missing bytes leaves whatever follows the body in the socket,
      // and the loop ends without waiting for the client to close.
      const ssize_t n = ::recv(socket, buffer, std::min(sizeof buffer, length - into.size()), 0);
      // On a close or an error the step returns with what it has, so the caller must compare into
      // with the expected body to notice a short one.
      if (n <= 0) return;
      into.append(buffer, static_cast<std::size_t>(n));
    }
  };
}

TEST_F(HttpTransferTest, PostsTheCallersBodyWithItsLength) {
  // A POST with a body of 0 bytes must still say Content-Length: 0. The 300,000 bytes are more
  // than the 65,536 of the reading buffer, so that body takes several reads.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{300'000}}) {
    SCOPED_TRACE(size);
    const std::string sent = BinaryBody(size, 7);
    std::string arrived;
    ScriptedPeer peer(host, 8080);
    // The body is read between the head and the answer and goes into arrived, which is why
    // Received is compared with the head alone below. Answering only after the body is in also
    // means that the client cannot pass by getting a reply too early.
    peer.ExpectLinesUntil("")
        .Do(ReadBody(size, arrived))
        .Send("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok")
        .Close();
    peer.Start();
    HttpRequest request = Get("http://" + host + ":8080/up");
    request.method = HttpMethod::Post;
    request.fields = {{"Content-Type", "application/octet-stream"}};
    request.body = BodyFromBytes(sent);
    request.bodyLength = size;
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(request, response, body);
    ASSERT_TRUE(outcome) << outcome.message;
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(body.bytes, "ok");
    EXPECT_EQ(peer.Received(), Head("POST", "/up", host + ":8080",
                                    "Content-Type: application/octet-stream\r\nContent-Length: " +
                                        std::to_string(size) + "\r\n"));
    EXPECT_TRUE(arrived == sent) << arrived.size() << " of " << size << " bytes arrived";
  }
}

TEST_F(HttpTransferTest, FailsAsALocalFileWhenTheBodysSourceEndsShort) {
  ScriptedPeer peer(host, 80);
  peer.ExpectLinesUntil("").Close();
  peer.Start();
  HttpRequest request = Get("http://" + host + "/");
  request.method = HttpMethod::Post;
  request.body = BodyFromBytes("abc");
  // The length promises 10 bytes while the source ends after 3. The head with its Content-Length
  // has then been sent and cannot be honoured, and the cause is on the caller's side, so the
  // outcome has to be LocalFile, although the server closes as well.
  request.bodyLength = 10;
  HttpResponse response;
  Collected body;
  const Outcome outcome = Transfer(request, response, body);
  EXPECT_EQ(outcome.kind, OutcomeKind::LocalFile);
  EXPECT_EQ(outcome.message, "The request's body ended after 3 of 10 bytes");
}

// Every piece the platform's send took while it is installed.
class RecordedSends {
 public:
  // Installs a send that passes each call on to the real one and keeps a copy of the bytes. The
  // lambda captures nothing and finds the vector through a static pointer, so only one recorder
  // may be in place at a time, and pieces has to be read before it is destroyed.
  RecordedSends() {
    recorded_ = &pieces;
    Platform().send = [](int socket, const void* data, std::size_t length, int flags) {
      const ssize_t n = RealPlatform().send(socket, data, length, flags);
      // Records n bytes, not length: a send that takes only a part adds just that part, and the
      // rest shows up as a further piece when it is sent. A failed send adds nothing.
      if (n > 0) recorded_->emplace_back(static_cast<const char*>(data), n);
      return n;
    };
  }
  // Puts the real send back, also when a failed ASSERT leaves the scope early. After that nothing
  // uses recorded_, which still points to the destroyed vector.
  ~RecordedSends() { Platform().send = RealPlatform().send; }
  RecordedSends(const RecordedSends&) = delete;
  RecordedSends& operator=(const RecordedSends&) = delete;
  std::vector<std::string> pieces;

 private:
  static inline std::vector<std::string>* recorded_ = nullptr;
};

TEST_F(HttpTransferTest, SendsTheHeadInOneWriteAndTheBodyAfterIt) {
  for (const bool posts : {false, true}) {
    SCOPED_TRACE(posts ? "POST" : "GET");
    ScriptedPeer peer(host, 80);
    peer.ExpectLinesUntil("");
    // The peer reads the body as one line, which is why the body is the text body with an LF at
    // its end, 5 bytes in all.
    if (posts) peer.ExpectLine();
    peer.Send("HTTP/1.1 204 No Content\r\n\r\n").Close();
    peer.Start();
    HttpRequest request = Get("http://" + host + "/one");
    // The 300-byte value makes the head longer than the defaults alone, so one write has to hold
    // caller's fields of some length too.
    request.fields = {{"X-A", "1"}, {"X-B", std::string(300, 'b')}};
    if (posts) {
      request.method = HttpMethod::Post;
      request.body = BodyFromBytes("body\n");
      request.bodyLength = 5;
    }
    HttpResponse response;
    Collected body;
    std::vector<std::string> pieces;
    {
      // The recorder lives in a block of its own around the transfer, and its pieces are copied
      // out before the block ends and takes them along.
      RecordedSends sends;
      ASSERT_TRUE(Transfer(request, response, body));
      pieces = sends.pieces;
    }
    const std::string received = peer.Received();
    const std::string head = received.substr(0, received.find("\r\n\r\n") + 4);
    ASSERT_FALSE(pieces.empty());
    // The first write must be the whole head through its blank line and nothing more: a head sent
    // in parts, or one sent together with body bytes, fails here.
    EXPECT_EQ(pieces[0], head);
    const std::vector<std::string> bodyPieces(pieces.begin() + 1, pieces.end());
    // A GET may have no write after its head. A POST must have exactly one, since its 5 bytes come
    // from the source in one go.
    EXPECT_EQ(bodyPieces, posts ? std::vector<std::string>{"body\n"} : std::vector<std::string>{});
  }
}

// Fills the buffer with 'x' for as long as a body asks.
BodyOpener EndlessBytes() {
  // The opener returns a new source each time it is called. The source fills the whole buffer and
  // never reports an end, so only the request's bodyLength limits what is sent.
  return [] {
    return ByteSource([](char* buffer, std::size_t capacity) {
      std::memset(buffer, 'x', capacity);
      return static_cast<std::ptrdiff_t>(capacity);
    });
  };
}

TEST_F(HttpTransferTest, ReportsTheAnswerOfAServerThatRefusesABodyAndResetsTheUpload) {
  ScriptedPeer peer(host, 80);
  // It reads the head alone and answers; its close with the body unread resets the connection.
  peer.ExpectLinesUntil("")
      .Send("HTTP/1.1 413 Content Too Large\r\nContent-Length: 4\r\n\r\nbig!")
      .Reset();
  peer.Start();
  HttpRequest request = Get("http://" + host + "/up");
  request.method = HttpMethod::Post;
  request.body = EndlessBytes();
  request.bodyLength = std::uint64_t{1} << 30;  // more than the socket's buffers hold
  // The body goes at once, into the server's refusal, without waiting for a 100.
  request.continueWait = {};
  HttpResponse response;
  Collected body;
  const Outcome outcome = Transfer(request, response, body);
  // The upload breaks on the reset, but the answer that came before it says why. So the expected
  // outcome is the 413 with its body handed to the sink, not a broken connection.
  EXPECT_EQ(outcome.kind, OutcomeKind::RefusedByServer) << outcome.message;
  EXPECT_EQ(outcome.replyCode, 413);
  EXPECT_EQ(body.bytes, "big!");
  peer.Received();
}

TEST_F(HttpTransferTest, TellsTheTraceOfTheRequestAndHeaderLinesButNotOfTheBody) {
  ScriptedPeer peer(host, 80);
  peer.ExpectLinesUntil("")
      .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x\r\nabc\r\n0\r\nT: 1\r\n\r\n")
      .Close();
  peer.Start();
  std::vector<std::string> lines;
  // Other kinds of trace events are passed over, and the event's text is copied into the list. The
  // sink refers to the local vector, so it has to be taken away before the vector goes.
  SetTraceSink([&lines](const TraceEvent& event) {
    if (event.kind == TraceKind::Sent) lines.push_back("C: " + std::string(event.text));
    if (event.kind == TraceKind::Received) lines.push_back("S: " + std::string(event.text));
  });
  HttpResponse response;
  Collected body;
  const Outcome outcome = Transfer(Get("http://" + host + "/t"), response, body);
  // This stands before the ASSERT, which returns from the test on failure and would otherwise
  // leave a sink that refers to a vector no longer there.
  SetTraceSink({});
  ASSERT_TRUE(outcome) << outcome.message;
  const std::vector<std::string> expected = {"C: GET /t HTTP/1.1",
                                             "C: Host: " + host,
                                             "C: User-Agent: telwire/" TELWIRE_VERSION,
                                             "C: Accept: */*",
                                             "C: Connection: close",
                                             "C: ",
                                             "S: HTTP/1.1 200 OK",
                                             "S: Transfer-Encoding: chunked",
                                             "S: ",
                                             "S: 3;x",
                                             "S: ",
                                             "S: 0",
                                             "S: T: 1",
                                             "S: "};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(body.bytes, "abc");
}

// --- bodies ----------------------------------------------------------------------------------

TEST_F(HttpTransferTest, HandsEveryBodyOverByteForByteInEachFraming) {
  // 8 is the length of BinaryBody's fixed beginning, 65536 + 7 goes just past one piece of 64 KiB,
  // and the last size needs many pieces. Size 0 checks that each framing can also carry an empty
  // body.
  const std::size_t sizes[] = {0, 1, 8, 1000, 65536 + 7, (1 << 20) + 3};
  for (const std::size_t size : sizes) {
    const std::string sent = BinaryBody(size, static_cast<unsigned>(size));
    // Each second string starts inside the header, after the X-Kind line, and brings the blank
    // line itself. The third adds no field at all, only that blank line, so nothing but the
    // server's close tells where the body ends.
    const std::pair<const char*, std::string> framings[] = {
        {"Content-Length", "Content-Length: " + std::to_string(size) + "\r\n\r\n" + sent},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n" + Chunked(sent)},
        {"the close", "\r\n" + sent},
    };
    for (const auto& [framing, rest] : framings) {
      SCOPED_TRACE(std::string(framing) + ", " + std::to_string(size) + " bytes");
      ScriptedPeer peer(host, 80);
      peer.ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\nX-Kind: test\r\n" + rest).Close();
      peer.Start();
      HttpResponse response;
      Collected body;
      const Outcome outcome = Transfer(Get("http://" + host + "/f"), response, body);
      ASSERT_TRUE(outcome) << outcome.message;
      EXPECT_EQ(outcome.replyCode, 200);
      EXPECT_EQ(outcome.serverReply, "HTTP/1.1 200 OK");
      EXPECT_EQ(response.reason, "OK");
      EXPECT_EQ(response.fields.at(0), "X-Kind: test");
      // The bodies are compared inside EXPECT_TRUE, so that a failure reports two sizes and does
      // not print up to a megabyte of random bytes.
      EXPECT_TRUE(body.bytes == sent) << body.bytes.size() << " bytes differ from " << size;
      EXPECT_EQ(response.bodyBytes, size);
      // Shows that the body is handed over as it comes in and not gathered first: in the chunked
      // framing a chunk of 70000 bytes has to reach the sink in at least two pieces.
      EXPECT_LE(body.largest, 64u * 1024) << "a piece held more than one receive";
      peer.Received();
    }
  }
}

TEST_F(HttpTransferTest, GivesNoBodyForHeadAndTheBodylessStatusesAndSkipsInterimOnes) {
  // The first three rows announce a body that never comes, as HTTP allows for HEAD, 204 and 304,
  // so a client that trusted the fields would wait for it or fail. The two interim answers end at
  // their blank lines, and reading has to go on to the 200 after them.
  const struct {
    const char* what;
    HttpMethod method;
    std::string response;
    int status;
  } cases[] = {
      {"HEAD", HttpMethod::Head, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200},
      {"204", HttpMethod::Get, "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204},
      {"304", HttpMethod::Get, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       304},
      {"two interim answers first", HttpMethod::Get,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab",
       200},
      {"a status without a reason", HttpMethod::Get, "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nab",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(host, 80);
    // The late junk would end up in the body if the client read past the end of the answer, and
    // the close after it would look like the end of such a body.
    peer.ExpectLinesUntil("").Send(c.response).Stall(100ms).Send("junk").Close();
    peer.Start();
    HttpRequest request = Get("http://" + host + "/");
    request.method = c.method;
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(request, response, body);
    ASSERT_TRUE(outcome) << outcome.message;
    EXPECT_EQ(response.status, c.status);
    // Only the 200 answers to a GET have a body, and it is ab in each of them.
    EXPECT_EQ(body.bytes, c.status == 200 && c.method == HttpMethod::Get ? "ab" : "");
    // Every row has one field in its final answer. In the interim row the Link field of the 103
    // would make it two if fields were carried over.
    EXPECT_EQ(response.fields.size(), 1u) << "the fields of the final answer alone";
  }
}

TEST_F(HttpTransferTest, FailsOnABodyCutShortOfItsFramingAndOnBrokenFraming) {
  // Bytes that arrive before a failure still go to the sink, so a body cut at 5 of 10 bytes
  // delivers all 5. A chunked body is whole only after the zero chunk, its trailers and the blank
  // line: a cut in the trailers is BrokeOff though no data is missing. Framing that contradicts
  // itself or cannot be read is BadReply instead. A chunk of size 2 holding abc delivers ab and
  // fails at the c, where CR LF has to stand.
  const struct {
    const char* what;
    std::string response;  // then the server closes, or resets
    bool reset;
    OutcomeKind kind;
    std::string delivered;
    std::string says = "";  // the message, where it matters
  } cases[] = {
      {"short of its Content-Length", "Content-Length: 10\r\n\r\n12345", false,
       OutcomeKind::BrokeOff, "12345"},
      {"chunked, cut in a chunk", "Transfer-Encoding: chunked\r\n\r\n5\r\nabc", false,
       OutcomeKind::BrokeOff, "abc"},
      {"chunked, cut between chunks", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false,
       OutcomeKind::BrokeOff, "abc"},
      {"chunked, cut in the trailers", "Transfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n", false,
       OutcomeKind::BrokeOff, ""},
      {"by the close, reset", "\r\nabc", true, OutcomeKind::BrokeOff, "abc"},
      {"in the header", "X-Long: 1", false, OutcomeKind::BrokeOff, ""},
      {"conflicting lengths", "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false,
       OutcomeKind::BadReply, "", "The response's Content-Length fields disagree"},
      {"conflicting lengths in one field", "Content-Length: 3, 4\r\n\r\nabcd", false,
       OutcomeKind::BadReply, "", "The response's Content-Length fields disagree"},
      {"a length that is not digits", "Content-Length: 3x\r\n\r\nabc", false, OutcomeKind::BadReply,
       "", "The Content-Length field is not a number: 3x"},
      {"one value of a list that is not digits", "Content-Length: 3, -3\r\n\r\nabc", false,
       OutcomeKind::BadReply, "", "The Content-Length field is not a number: 3, -3"},
      {"a chunk without a size", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false,
       OutcomeKind::BadReply, ""},
      {"a chunk longer than its size", "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       false, OutcomeKind::BadReply, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(host, 80);
    // The pause gives the client time to read the bytes before the end of the connection; a reset
    // that came at once could discard what was not yet read, and delivered would then vary.
    peer.ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\n" + c.response).Stall(50ms);
    if (c.reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    peer.Start();
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(Get("http://" + host + "/"), response, body);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
    EXPECT_FALSE(outcome.message.empty());
    if (!c.says.empty()) {
      EXPECT_EQ(outcome.message, c.says);
    }
    EXPECT_EQ(body.bytes, c.delivered);
    peer.Received();
  }
}

// Chunks of one byte each, with extensions: count of them.
std::string ManyChunks(int count) {
  // With one-digit numbers each size line, such as 1;n=0 with its CR LF, takes 7 bytes. Ten of
  // them make 70, which is over the header limit of 60 used below while each line alone is far
  // under it.
  std::string chunks;
  for (int i = 0; i < count; ++i) chunks += "1;n=" + std::to_string(i) + "\r\nx\r\n";
  return chunks;
}

TEST_F(HttpTransferTest, RefusesAnAnswerWithoutAStatusLineAndWhatCrossesACap) {
  // A bodyLimit of 0 means no cap, as the row of ten chunks shows, which delivers 10 bytes and is
  // Ok. The header limit covers interim answers together with the final one: 25 + 25 + 19 = 69
  // bytes pass 60. Chunk lines are each held to that limit but not added up. The body's cap is
  // reached at 10 bytes without harm and crossed by the eleventh, be it announced, in a second
  // chunk (6 + 5) or ended by the close.
  const struct {
    const char* what;
    std::string response;
    std::size_t headerLimit;
    std::uint64_t bodyLimit;
    OutcomeKind kind;
  } cases[] = {
      {"HTTP/0.9", "<html>hello</html>\r\n", kHttpHeaderLimit, 0, OutcomeKind::BadReply},
      {"another protocol", "SSH-2.0-OpenSSH\r\n\r\n", kHttpHeaderLimit, 0, OutcomeKind::BadReply},
      {"HTTP/2 in text", "HTTP/2.0 200 OK\r\n\r\n", kHttpHeaderLimit, 0, OutcomeKind::BadReply},
      {"a header over its cap", "HTTP/1.1 200 OK\r\nX: " + std::string(200, 'x') + "\r\n\r\n", 100,
       0, OutcomeKind::TooMuch},
      {"interim answers over the cap",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 60, 0,
       OutcomeKind::TooMuch},
      {"a length over the body's cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n01234567890",
       kHttpHeaderLimit, 10, OutcomeKind::TooMuch},
      {"chunks over the body's cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n",
       kHttpHeaderLimit, 10, OutcomeKind::TooMuch},
      {"a close-framed body over the cap", "HTTP/1.1 200 OK\r\n\r\n01234567890", kHttpHeaderLimit,
       10, OutcomeKind::TooMuch},
      {"chunk lines that together pass the header's cap, each within it",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ManyChunks(10) + "0\r\n\r\n", 60,
       0, OutcomeKind::Ok},
      {"a chunk line over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(100, 'e') +
           "\r\na\r\n0\r\n\r\n",
       60, 0, OutcomeKind::TooMuch},
      {"a close-framed body at the cap", "HTTP/1.1 200 OK\r\n\r\n0123456789", kHttpHeaderLimit, 10,
       OutcomeKind::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(host, 80);
    peer.ExpectLinesUntil("").Send(c.response).Close();
    peer.Start();
    HttpRequest request = Get("http://" + host + "/");
    request.headerLimit = c.headerLimit;
    request.bodyLimit = c.bodyLimit;
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(request, response, body);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
    // Holds for every row: a body over its cap may be handed over up to the cap but not past it,
    // and the longest allowed bodies here have exactly 10 bytes.
    EXPECT_LE(body.bytes.size(), 10u);
    peer.Received();
  }
}

// --- redirects -------------------------------------------------------------------------------

// A scripted server for several connections, one after another: each gets the next response
// after its request (with the body its Content-Length announces), which is recorded.
class ScriptedSite {
 public:
  // The socket listens before the constructor returns, so a client may connect at once, even
  // before the thread has reached accept.
  ScriptedSite(const std::string& address, Port port, std::vector<std::string> responses)
      : listener_(test::ListenOn(address, port)), responses_(std::move(responses)) {
    EXPECT_GE(listener_, 0) << "cannot listen on " << address << " port " << port;
    // The thread uses the other members, so it is started last, when all of them are built.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSite() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes a waiting accept fail, which ends Serve even when some responses
    // were never asked for; without it the join could wait forever. The descriptor is closed only
    // after the join, so the thread never calls accept on a closed or reused number.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  ScriptedSite(const ScriptedSite&) = delete;
  ScriptedSite& operator=(const ScriptedSite&) = delete;
  /// The requests received so far; waits for the serving thread when it ended.
  std::vector<std::string> Requests() {
    ::shutdown(listener_, SHUT_RDWR);
    // The join comes before the vector is read, so it needs no lock. It also ends the serving, so
    // this is to be called after the last transfer. The joinable check lets the destructor, or a
    // second call, follow.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void Serve() {
    // Responses go out in the order given, one per connection, whatever path was asked for. The
    // test therefore learns only from the recorded requests whether the client asked for the right
    // thing.
    for (const std::string& response : responses_) {
      const int socket = ::accept(listener_, nullptr, nullptr);
      if (socket < 0) return;
      requests_.push_back(ReadRequest(socket));
      ::send(socket, response.data(), response.size(), MSG_NOSIGNAL);
      ::shutdown(socket, SHUT_WR);
      char drain[256];
      // Reads until the client closes. Closing a socket while bytes are still unread would reset
      // the connection and could take the answer away from the client.
      while (::recv(socket, drain, sizeof drain, 0) > 0) {
      }
      ::close(socket);
    }
  }
  static std::string ReadRequest(int socket) {
    std::string request;
    char c;
    // One byte at a time, so that reading stops exactly at the blank line and the body stays in
    // the socket for ReadBody. A close or an error ends the loop too, with the part received so
    // far.
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(socket, &c, 1, 0) == 1)
      request += c;
    const std::size_t length = request.find("Content-Length: ");
    if (length == std::string::npos) return request;
    // 16 is the length of the searched text, the blank included. stoul stops at the CR, so
    // Content-Length: 3 gives 3. The field is found only in the spelling that the client itself
    // sends.
    const std::size_t body = std::stoul(request.substr(length + 16));
    std::string rest;
    // ReadBody only makes the step; the second pair of parentheses runs it on this connection.
    ReadBody(body, rest)(socket);
    return request + rest;
  }

  int listener_;
  std::vector<std::string> responses_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The redirect has a body of its own, move, which differs from the here of the final page. A body
// that reaches the sink from the wrong answer is thus seen at once.
std::string Redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 4\r\n\r\nmove";
}
const std::string kHere = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere";

TEST_F(HttpTransferTest, FollowsRelativeRedirectsOnlyWhenAsked) {
  {
    // This site is in a block of its own because the next one listens on the same address and
    // port, and must find them free. Without followRedirects a 302 is a successful outcome, with
    // its Location field and body left to the caller.
    ScriptedSite site(host, 8080, {Redirect(302, "../c/d?x=1")});
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(Get("http://" + host + ":8080/a/b"), response, body);
    EXPECT_TRUE(outcome) << outcome.message;
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(FieldValue(response, "location"), "../c/d?x=1");
    EXPECT_EQ(body.bytes, "move");
  }
  // Each location is resolved against the URL before it: /a/b with ../c/d?x=1 gives /c/d?x=1, then
  // e;p gives /c/e;p, /f#frag gives /f, as a fragment is never sent, and ?q keeps the path and
  // gives /f?q. The five answers make four redirects.
  ScriptedSite site(host, 8080,
                    {Redirect(301, "../c/d?x=1"), Redirect(308, "e;p"), Redirect(302, "/f#frag"),
                     Redirect(303, "?q"), kHere});
  HttpRequest request = Get("http://" + host + ":8080/a/b");
  request.followRedirects = true;
  HttpResponse response;
  Collected body;
  const Outcome outcome = Transfer(request, response, body);
  ASSERT_TRUE(outcome) << outcome.message;
  // The bodies of the four redirects are not handed to the sink, only that of the last answer.
  EXPECT_EQ(body.bytes, "here");
  EXPECT_EQ(response.redirects, 4);
  EXPECT_EQ(response.url, "http://" + host + ":8080/f?q");
  const std::string at = host + ":8080";
  const std::vector<std::string> expected = {Head("GET", "/a/b", at), Head("GET", "/c/d?x=1", at),
                                             Head("GET", "/c/e;p", at), Head("GET", "/f", at),
                                             Head("GET", "/f?q", at)};
  EXPECT_EQ(site.Requests(), expected);
}

TEST_F(HttpTransferTest, KeepsAPostsBodyOn307And308AndTurnsItIntoAGetOn303) {
  // Each status gets a chain of its own. The name speaks of 303, but 301 and 302 are held to the
  // same change from POST to GET.
  for (const int turning : {301, 302, 303}) {
    SCOPED_TRACE(turning);
    ScriptedSite site(host, 80,
                      {Redirect(307, "/b"), Redirect(308, "/c"), Redirect(turning, "/d"), kHere});
    HttpRequest request = Get("http://" + host + "/a");
    request.method = HttpMethod::Post;
    request.fields = {{"X-Kept", "1"}, {"Content-Type", "x/y"}, {"content-language", "fr"}};
    // The body is sent three times, for /a, /b and /c, so it has to be readable from its start at
    // each step. The NUL in it needs the explicit length.
    request.body = BodyFromBytes(std::string("x\0y", 3));
    request.bodyLength = 3;
    request.followRedirects = true;
    HttpResponse response;
    Collected body;
    ASSERT_TRUE(Transfer(request, response, body));
    // The GET goes without the body and the fields that describe it.
    const std::string posted =
        "X-Kept: 1\r\nContent-Type: x/y\r\ncontent-language: fr\r\n"
        "Content-Length: 3\r\n";
    const std::string bodyBytes("x\0y", 3);
    // The 307 and 308 repeat method, fields and body unchanged. After the turning status the GET
    // keeps X-Kept but loses Content-Type, Content-Length and content-language, the last of which
    // shows that the names match in any case of letters.
    const std::vector<std::string> expected = {
        Head("POST", "/a", host, posted) + bodyBytes, Head("POST", "/b", host, posted) + bodyBytes,
        Head("POST", "/c", host, posted) + bodyBytes, Head("GET", "/d", host, "X-Kept: 1\r\n")};
    EXPECT_EQ(site.Requests(), expected);
  }
}

TEST_F(HttpTransferTest, DropsCredentialsAndTheCallersHostWhenTheHostChanges) {
  const std::string other = TestAddress(1);
  // The first redirect stays on the same host and the second leaves it, so one chain shows both
  // what is kept and what is dropped.
  ScriptedSite first(host, 80, {Redirect(302, "/same"), Redirect(301, "http://" + other + "/x")});
  ScriptedSite second(other, 80, {Redirect(302, "http://" + host + "/back")});
  HttpRequest request = Get("http://" + host + "/");
  request.fields = {{"Authorization", "Basic YTpi"},
                    {"Cookie", "s=1"},
                    {"X-Other", "kept"},
                    {"Proxy-Authorization", "Basic eDp5"},
                    {"Host", "named.example"}};
  request.followRedirects = true;
  // The redirects to /same and to the other host use up the limit of 2. The third answer asks for
  // /back, which is not requested: the outcome is TooMuch with that answer's 302 as its reply
  // code.
  request.redirectLimit = 2;  // the way back is one too many
  HttpResponse response;
  Collected body;
  const Outcome outcome = Transfer(request, response, body);
  EXPECT_EQ(outcome.kind, OutcomeKind::TooMuch) << outcome.message;
  EXPECT_EQ(outcome.replyCode, 302);
  const std::string secrets =
      "Authorization: Basic YTpi\r\nCookie: s=1\r\nX-Other: kept\r\n"
      "Proxy-Authorization: Basic eDp5\r\n";
  // On the same host both requests carry the credentials and the caller's Host value
  // named.example.
  const std::vector<std::string> atFirst = {Head("GET", "/", "named.example", secrets),
                                            Head("GET", "/same", "named.example", secrets)};
  EXPECT_EQ(first.Requests(), atFirst);
  // On the other host Authorization, Cookie and Proxy-Authorization are gone and Host names the
  // new address, while X-Other goes along as an ordinary field.
  const std::vector<std::string> atSecond = {Head("GET", "/x", other, "X-Other: kept\r\n")};
  EXPECT_EQ(second.Requests(), atSecond);
}

TEST_F(HttpTransferTest, StopsALoopPastTheLimitOfTenRedirects) {
  // The first request and the ten allowed redirects make 11 requests, and each gets the same
  // redirect. The eleventh answer asks for one more and is where the transfer has to stop, with
  // redirects at 10.
  ScriptedSite site(host, 80, std::vector<std::string>(11, Redirect(302, "/loop")));
  HttpRequest request = Get("http://" + host + "/loop");
  request.followRedirects = true;
  HttpResponse response;
  Collected body;
  const Outcome outcome = Transfer(request, response, body);
  EXPECT_EQ(outcome.kind, OutcomeKind::TooMuch);
  EXPECT_EQ(outcome.message, "The server redirected more than 10 times");
  EXPECT_EQ(response.redirects, 10);
  EXPECT_EQ(site.Requests().size(), 11u);
  EXPECT_EQ(body.bytes, "");
}

TEST_F(HttpTransferTest, RefusesARedirectToANonHttpUrlOrToNoUrl) {
  // The three locations are another scheme, a shortened numeric address and a path with
  // percent-coded line ends and a blank. The address is BadInput when the caller gives it, as a
  // later test shows; coming from a server it is BadReply.
  for (const std::string& location : {"ftp://" + host + "/f", std::string("http://127.1/"),
                                      std::string("/a%0d%0aX-Injected: 1")}) {
    SCOPED_TRACE(location);
    ScriptedSite site(host, 80, {Redirect(302, location)});
    HttpRequest request = Get("http://" + host + "/");
    request.followRedirects = true;
    HttpResponse response;
    Collected body;
    EXPECT_EQ(Transfer(request, response, body).kind, OutcomeKind::BadReply);
    // One request means that the client stopped at the redirect and did not ask this server again.
    EXPECT_EQ(site.Requests().size(), 1u);
  }
}

// --- TLS -------------------------------------------------------------------------------------

// A TLS front on the port, relaying to a scripted server: its close reaches the client as
// close_notify, its reset as a reset.
class BehindTls {
 public:
  BehindTls(const std::string& host, Port port, Port upstream)
      : certificates_({host}),
        front_("tlsproxy", host, port,
               {"--port", std::to_string(port), "--upstream", std::to_string(upstream), "--cert",
                certificates_.File("chain.pem"), "--key", certificates_.File("key.pem")}) {}
  // Gives a request the CA file that belongs to the chain the front presents, so that the client
  // accepts its certificate.
  TlsOptions Trust() const { return {certificates_.File("ca.pem")}; }

 private:
  // Has to be declared before front_, whose arguments name its files. Members are built in this
  // order and destroyed in reverse, so the certificates also outlast the server that uses them.
  TestCertificates certificates_;
  RealServer front_;
};

TEST_F(HttpTransferTest, EndsABodyFramedByTheCloseOverTlsOnlyAtCloseNotify) {
  const std::string sent = BinaryBody(200'000, 3);
  {
    // Port 0 leaves the choice of a free port to the system; the front then gets the number from
    // peer.port(), so the peer has to be made first.
    ScriptedPeer peer(host, 0);
    peer.ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\n\r\n" + sent).Close();
    BehindTls front(host, 8443, peer.port());
    peer.Start();
    HttpRequest request = Get("https://" + host + ":8443/");
    request.tls = front.Trust();
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(request, response, body);
    ASSERT_TRUE(outcome) << outcome.message;
    EXPECT_TRUE(body.bytes == sent);
    // The front relays the request as it came, so the Host field carries the port the client
    // connected to, 8443, and not that of the scripted server behind it.
    EXPECT_EQ(peer.Received(), Head("GET", "/", host + ":8443"));
  }
  // A TCP close without close_notify may be an attacker's (RFC 9112 9.8).
  TestCertificates certificates({host});
  RealServer cut("tlspeer", host, 8444,
                 {"--port", "8444", "--mode", "cut-open", "--cert", certificates.File("chain.pem"),
                  "--key", certificates.File("key.pem")});
  HttpRequest request = Get("https://" + host + ":8444/");
  request.tls = {certificates.File("ca.pem")};
  HttpResponse response;
  Collected body;
  const Outcome outcome = Transfer(request, response, body);
  EXPECT_EQ(outcome.kind, OutcomeKind::BrokeOff) << outcome.message;
  EXPECT_NE(outcome.message.find("close_notify"), std::string::npos) << outcome.message;
  // The header had arrived before the cut, so the status and the reply code are filled in although
  // the outcome is a failure.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(outcome.replyCode, 200);
}

TEST_F(HttpTransferTest, RefusesARedirectFromHttpsToHttpUnlessAllowed) {
  const std::string plain = "http://" + TestAddress(1) + ":8081/open";
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    ScriptedPeer peer(host, 0);
    peer.ExpectLinesUntil("").Send(Redirect(302, plain)).Close();
    BehindTls front(host, 8443, peer.port());
    peer.Start();
    // The plain site listens in both runs, so the count of 0 requests below shows that the client
    // refused to go there, not that it could not connect.
    ScriptedSite site(TestAddress(1), 8081, {kHere});
    HttpRequest request = Get("https://" + host + ":8443/");
    request.tls = front.Trust();
    request.followRedirects = true;
    request.allowRedirectToPlain = allowed;
    HttpResponse response;
    Collected body;
    const Outcome outcome = Transfer(request, response, body);
    // Going from https to http counts as the lack of a secure connection, not as a bad reply,
    // unless the request allows it.
    EXPECT_EQ(outcome.kind, allowed ? OutcomeKind::Ok : OutcomeKind::NoSecureConnection)
        << outcome.message;
    EXPECT_EQ(site.Requests().size(), allowed ? 1u : 0u);
    peer.Received();
  }
}

// --- nginx -----------------------------------------------------------------------------------

TEST_F(HttpTransferTest, FetchesFilesFromNginxByteForByteOnItsUsualPortAndAnother) {
  ScratchDirectory site;
  const std::string file = BinaryBody(3'000'000, 11);
  WriteFile(site.path() / "rand.bin", file);
  TestCertificates certificates({host});
  // The first pair holds the usual ports, which the URL may leave out, and the second two ports
  // that it must name.
  for (const auto& [port, securePort] : {std::pair<Port, Port>{80, 443}, {8080, 8443}}) {
    SCOPED_TRACE(port);
    RealServer nginx("nginx", host, port,
                     {"--root", site.path().string(), "--port", std::to_string(port),
                      "--secure-port", std::to_string(securePort), "--cert",
                      certificates.File("chain.pem"), "--key", certificates.File("key.pem")});
    for (const std::string scheme : {"http", "https"}) {
      SCOPED_TRACE(scheme);
      const Port at = scheme == "http" ? port : securePort;
      // The port is left out when it is 80 or 443. Testing for both at once is enough, because
      // http only gets 80 or 8080 here and https only 443 or 8443.
      const std::string base =
          scheme + "://" + host + (at == 80 || at == 443 ? "" : ":" + std::to_string(at));
      HttpRequest request = Get(base + "/rand.bin");
      request.tls = {certificates.File("ca.pem")};
      HttpResponse response;
      Collected body;
      const Outcome outcome = Transfer(request, response, body);
      ASSERT_TRUE(outcome) << outcome.message << nginx.Log();
      EXPECT_TRUE(body.bytes == file) << body.bytes.size() << " bytes came";
      EXPECT_EQ(FieldValue(response, "Content-Length"), std::to_string(file.size()));
      // Pieces of at most 64 KiB make at least 46 of them for 3,000,000 bytes, so more than 10 is
      // a loose bound that a body gathered into one piece would still fail.
      EXPECT_GT(body.pieces, 10u);

      request.method = HttpMethod::Head;
      Collected none;
      ASSERT_TRUE(Transfer(request, response, none));
      EXPECT_EQ(none.bytes, "");

      // Assigning a new request also takes back the HEAD method set above and drops the TLS
      // options, so the CA file has to be set again.
      request = Get(base + "/missing");
      request.tls = {certificates.File("ca.pem")};
      Collected page;
      const Outcome missing = Transfer(request, response, page);
      // A 404 is a failed outcome, but the answer is still complete: its status line is reported
      // and its page goes to the sink.
      EXPECT_EQ(missing.kind, OutcomeKind::RefusedByServer);
      EXPECT_EQ(missing.replyCode, 404);
      EXPECT_EQ(missing.serverReply, "HTTP/1.1 404 Not Found");
      EXPECT_NE(page.bytes.find("404"), std::string::npos) << "the error page goes to the sink";

      // A directory without its final slash: nginx redirects to it.
      std::filesystem::create_directories(site.path() / "dir");
      WriteFile(site.path() / "dir" / "index.html", "<p>index</p>");
      request = Get(base + "/dir");
      request.tls = {certificates.File("ca.pem")};
      request.followRedirects = true;
      Collected index;
      ASSERT_TRUE(Transfer(request, response, index)) << response.statusLine;
      EXPECT_EQ(index.bytes, "<p>index</p>");
      EXPECT_EQ(response.redirects, 1);
    }
  }
}

// --- outcomes --------------------------------------------------------------------------------

// A scripted server on the host's port 80 that answers the request with the script's steps.
Outcome AgainstPeer(const std::string& host, const std::function<void(ScriptedPeer&)>& script,
                    HttpRequest request = {}, ByteSink sink = {}) {
  ScriptedPeer peer(host, 80);
  peer.ExpectLinesUntil("");
  script(peer);
  peer.Start();
  // A case that passes its own request for a limit may leave the URL empty and gets the peer's
  // address here.
  if (request.url.empty()) request.url = "http://" + host + "/";
  HttpResponse response;
  Collected body;
  // An empty sink is replaced by one that collects and always accepts, so only a case that passes
  // its own sink can refuse bytes.
  const Outcome outcome = TransferPage(request, response, sink ? sink : body.Sink());
  peer.Received();
  return outcome;
}

TEST_F(HttpTransferTest, TellsEachFailureByItsKindFromARealCause) {
  const std::string h = host;
  const struct {
    OutcomeKind kind;
    // Each cause is a function that runs when its turn comes. Run earlier, things such as a
    // blocked route or a shortened time limit would affect the other cases.
    std::function<Outcome()> run;
  } cases[] = {
      {OutcomeKind::Ok,
       [&] {
         return AgainstPeer(h, [](ScriptedPeer& p) { p.Send("HTTP/1.1 200 OK\r\n\r\n").Close(); });
       }},
      {OutcomeKind::BadInput,
       [&] {
         HttpResponse r;
         // The sink may be empty in this and the other direct calls, because each of them fails
         // before a body could arrive.
         return TransferPage(Get("http://127.1/"), r, {});
       }},
      {OutcomeKind::HostNotFound,
       [&] {
         HttpResponse r;
         return TransferPage(Get("http://no-such-host.invalid/"), r, {});
       }},
      {OutcomeKind::ConnectionRefused,
       [&] {
         HttpResponse r;
         return TransferPage(Get("http://" + h + ":8999/"), r, {});
       }},
      {OutcomeKind::Unreachable,
       [&] {
         // The route is missing only while this object lives, so it has to stay in scope until the
         // transfer has returned.
         const NoRoute noRoute;
         HttpResponse r;
         return TransferPage(Get("http://" + h + "/"), r, {});
       }},
      {OutcomeKind::ConnectTimedOut,
       [&] {
         const SilentAddress silent(h, 80);
         SocketTimeLimits().connect = 300ms;
         HttpResponse r;
         // The outcome is kept in a variable so that the connect limit can be put back before
         // returning.
         const Outcome outcome = TransferPage(Get("http://" + h + "/"), r, {});
         SocketTimeLimits().connect = TimeLimits{}.connect;
         return outcome;
       }},
      {OutcomeKind::NoSecureConnection,
       [&] {
         TestCertificates certificates({h});
         RealServer peer(
             "tlspeer", h, 443,
             {"--port", "443", "--mode", "page", "--cert", certificates.File("self-signed.pem"),
              "--key", certificates.File("key.pem")});
         // The client trusts the test CA, but the server shows a self-signed certificate that this
         // CA did not issue, so the TLS handshake has to fail.
         HttpRequest request = Get("https://" + h + "/");
         request.tls = {certificates.File("ca.pem")};
         HttpResponse r;
         return TransferPage(request, r, {});
       }},
      {OutcomeKind::RefusedByServer,
       [&] {
         return AgainstPeer(h, [](ScriptedPeer& p) {
           p.Send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n").Close();
         });
       }},
      {OutcomeKind::TimedOut,
       [&] {
         // The peer stays silent for 600 ms, twice the limit, so the client gives up before the
         // close could be seen as a broken connection.
         SocketTimeLimits().wait = 300ms;
         return AgainstPeer(h, [](ScriptedPeer& p) { p.Stall(600ms).Close(); });
       }},
      {OutcomeKind::TooSlow,
       [&] {
         SocketTimeLimits().lowSpeedTime = 300ms;
         return AgainstPeer(h, [](ScriptedPeer& p) {
           p.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
           // A byte every 100 ms keeps the 2 second wait limit from ever being reached, so only
           // the low speed limit of 300 ms can end this transfer, well within the 800 ms of
           // sending.
           for (int i = 0; i < 8; ++i) p.Send("x").Stall(100ms);
           p.Close();
         });
       }},
      {OutcomeKind::BrokeOff,
       [&] {
         return AgainstPeer(h, [](ScriptedPeer& p) {
           p.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc").Stall(50ms).Reset();
         });
       }},
      {OutcomeKind::TooMuch,
       [&] {
         HttpRequest request;
         // The body abc has 3 bytes and no announced length, so the cap is crossed while reading.
         request.bodyLimit = 2;
         return AgainstPeer(
             h, [](ScriptedPeer& p) { p.Send("HTTP/1.1 200 OK\r\n\r\nabc").Close(); }, request);
       }},
      {OutcomeKind::BadReply,
       [&] { return AgainstPeer(h, [](ScriptedPeer& p) { p.Send("hello\r\n").Close(); }); }},
      {OutcomeKind::LocalFile,
       [&] {
         // The server's answer is in order; the sink refuses it by returning false, and that
         // counts as a failure on the caller's side.
         return AgainstPeer(
             h, [](ScriptedPeer& p) { p.Send("HTTP/1.1 200 OK\r\n\r\nabc").Close(); }, {},
             [](std::string_view) { return false; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(OutcomeKindName(c.kind)));
    const Outcome outcome = c.run();
    EXPECT_EQ(outcome.kind, c.kind) << OutcomeKindName(outcome.kind) << ": " << outcome.message;
    // A message is required for each failure and must be missing for Ok, so both sides are
    // compared as bools.
    EXPECT_EQ(outcome.message.empty(), c.kind == OutcomeKind::Ok) << outcome.message;
    // The TimedOut and TooSlow cases shorten a limit and do not put it back. Without this reset
    // the 300 ms wait would stay in force for the cases after it; SetUp then restores the 2 second
    // values of the fixture.
    SocketTimeLimits() = TimeLimits{};
    SetUp();
  }
}

}  // namespace
}  // namespace telwire
