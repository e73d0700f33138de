/*
 * Runs FetchPage against a scripted server and against nginx, and compares the header and body it
 * returns with strings worked out by hand or from the served page. Lines come back joined without
 * their ends, so a body of two lines ab and cd is expected as abcd. The header string is both
 * input and output: what it holds on entry goes into the request, and the answer's header replaces
 * it. Where a peer has to answer, its steps are queued and it is started before the fetch.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "PageOfLines.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/HttpSock.h"

namespace telwire {
namespace {

using test::PageOfLinesOf;
using test::RealServer;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::TestAddress;

// The result is compared byte for byte, so the order and spelling of these fields matter. extra
// must bring its own CR LF, because the blank line that ends the request follows it directly.
std::string Request(const std::string& host, const std::string& path,
                    const std::string& extra = "") {
  return "GET " + path + " HTTP/1.0\r\n" + "Accept: */*\r\n" + "Accept-Language: fr\r\n" +
         "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; FREE)\r\n" + "Host: " + host +
         "\r\n" + "Connection: Keep-Alive\r\n" + extra + "\r\n";
}

struct Response {
  const char* name;
  std::string bytes;  // sent, then the server closes
  std::string header;
  std::string body;
};

TEST(FetchPage, SendsTheRequestAndJoinsHeaderAndBodyLines) {
  const Response cases[] = {
      {"CR LF lines", "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nab\r\ncd\r\n",
       "HTTP/1.0 200 OKServer: t", "abcd"},
      {"LF lines", "HTTP/1.0 200 OK\nServer: t\n\nab\ncd", "HTTP/1.0 200 OKServer: t", "abcd"},
      {"a header line of one blank", "HTTP/1.0 200 OK\r\n \r\nX: 1\r\n\r\nb\r\n",
       "HTTP/1.0 200 OK X: 1", "b"},
      {"a mark opening a body line",
       "HTTP/1.0 200 OK\r\n\r\nab\r\n\x1A"
       "cd\r\nef\r\n",
       "HTTP/1.0 200 OK", "ab"},
      {"no empty line", "HTTP/1.0 200 OK\r\nX: 1\r\n", "HTTP/1.0 200 OKX: 1", ""},
      {"nothing at all", "", "", ""},
      {"a mark inside a body line, the rest of that line dropped",
       "HTTP/1.0 200 OK\r\n\r\nab\x1A"
       "cd\r\nef\r\n",
       "HTTP/1.0 200 OK", "abef"},
      {"a second mark in the dropped rest",
       "HTTP/1.0 200 OK\r\n\r\nab\x1A"
       "cd\x1A\r\nef\r\n",
       "HTTP/1.0 200 OK", "ab"},
      {"a mark inside a header line", "HTTP/1.0 200 OK\r\nX: 1\x1A 2\r\n\r\nb\r\n",
       "HTTP/1.0 200 OKX: 1", "b"},
      {"lone CRs dropped", "HTTP/1.0 200 OK\r\nX: a\rb\r\n\r\nc\rd\r\n", "HTTP/1.0 200 OKX: ab",
       "cd"},
      {"a last header line the close cuts", "HTTP/1.0 200 OK\r\nX: 1", "HTTP/1.0 200 OKX: 1", ""},
      {"a first line that is no status line", "hello\r\n\r\nbody\r\n", "hello", "body"},
      {"an empty first line", "\r\nab\r\ncd\r\n", "", "abcd"},
      {"a line of lone CRs ending the header", "HTTP/1.0 200 OK\r\n\r\r\nab\r\n", "HTTP/1.0 200 OK",
       "ab"},
      {"long lines with lone CRs and bare LFs",
       "HTTP/1.0 200 "
       "OK\r\n\r\n0123456789abcdef\r0123456789abcdef\n\n\r\n0123456789\rabcdefghij\r\r\n",
       "HTTP/1.0 200 OK", "0123456789abcdef0123456789abcdef0123456789abcdefghij"},
      {"a chunked body, not decoded",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 200 OKTransfer-Encoding: chunked", "2ab0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, 80);
    peer.ExpectLinesUntil("").Send(c.bytes).Close();
    peer.Start();
    // header must start empty here, since its content would be sent as an extra request line. body
    // starts with old text to show that even an empty answer replaces it.
    std::string header, body = "stale";
    FetchPage(host, "/a/b?c=d", header, body);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(peer.Received(), Request(host, "/a/b?c=d"));
  }
}

TEST(FetchPage, SendsTheHeaderArgumentAsAnExtraLine) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 80);
  peer.ExpectLinesUntil("").Send("HTTP/1.0 404 Nope\r\n\r\n").Close();
  peer.Start();
  // The field is given without a line end and is sent with CR LF added. The empty path goes out as
  // it is, which leaves two blanks before HTTP/1.0.
  std::string header = "Cookie: a=b", body;
  FetchPage(host, "", header, body);
  EXPECT_EQ(header, "HTTP/1.0 404 Nope");
  EXPECT_EQ(peer.Received(), Request(host, "", "Cookie: a=b\r\n"));
}

TEST(FetchPage, ReachingNoServerLeavesTheHeaderAndEmptiesTheBody) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 80);  // listens, but must never be reached
  // Each row has to fail before a connection is made: a name that does not resolve, a port within
  // the host, and line ends in the host or the path, where a lone LF counts as much as CR LF.
  const std::string refused[][2] = {
      {"no-such-host.invalid", "/"}, {host + ":80", "/"}, {host, "/\r\nX-Injected: 1"},
      {host + "\r\nX: 1", "/"},      {host, "/\n"},
  };
  for (const auto& [h, path] : refused) {
    std::string header = "kept", body = "stale";
    FetchPage(h, path, header, body);
    EXPECT_EQ(header, "kept") << h << path;
    EXPECT_EQ(body, "") << h << path;
  }
  EXPECT_FALSE(peer.Connected());
}

TEST(FetchPage, EndsAHeaderBeyondItsCapAsABrokenConnection) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 80);
  const std::string line(100 * 1024, 'h');
  std::string endless;
  for (int i = 0; i < 12; ++i) endless += line + "\r\n";  // 1.2 MiB of header lines
  peer.ExpectLinesUntil("").Send("HTTP/1.0 200 OK\r\n" + endless + "\r\nbody\r\n").Close();
  peer.Start();
  std::string header, body;
  FetchPage(host, "/", header, body);
  EXPECT_LE(header.size(), kResponseHeaderLimit);
  EXPECT_EQ(header.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(body, "") << "nothing is read past the cap";
}

TEST(FetchPage, EndsABodyBeyondItsCapKeepingTheLinesBeforeTheOneThatCrossedIt) {
  const ResponseLimits saved = HttpResponseLimits();
  // The cap counts line ends: abc with CR LF takes 5 bytes and defgh with CR LF takes 7, exactly
  // 12, so both are kept. With defghijk the sum is 5 + 10 = 15, and that line is left out whole,
  // not cut.
  HttpResponseLimits().page = 12;
  const struct {
    const char* name;
    std::string body;
    std::string kept;
  } cases[] = {
      {"a line crossing the cap", "abc\r\ndefghijk\r\n", "abc"},
      {"a body of the cap exactly", "abc\r\ndefgh\r\n", "abcdefgh"},
      {"a line after the cap", "abc\r\ndefgh\r\nij\r\n", "abcdefgh"},
      {"a mark before the cap",
       "abc\r\n\x1A"
       "defghijklmnop\r\n",
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress(static_cast<int>(&c - cases));
    ScriptedPeer peer(host, 80);
    peer.ExpectLinesUntil("").Send("HTTP/1.0 200 OK\r\n\r\n" + c.body).Close();
    peer.Start();
    std::string header, body;
    FetchPage(host, "/", header, body);
    EXPECT_EQ(body, c.kept);
  }
  // The limits outlive this test, so later ones would run with a page cap of 12 without this line.
  // The checks above are EXPECTs, which do not return early and skip it.
  HttpResponseLimits() = saved;
}

// A peer that answers and then keeps the connection open, as a keep-alive server does,
// until the client closes; clientClosedFirst tells whether the client did.
void AnswerAndHoldOn(ScriptedPeer& peer, const std::string& response, bool& clientClosedFirst) {
  peer.ExpectLinesUntil("").Send(response).Do([&clientClosedFirst](int socket) {
    pollfd entry{socket, POLLIN, 0};
    char byte;
    // A recv of 0 is the client's close; a further byte, an error or 15 seconds of silence makes
    // the flag false. The step holds a reference, so the flag must outlive the script.
    clientClosedFirst = ::poll(&entry, 1, 15000) > 0 && ::recv(socket, &byte, 1, 0) == 0;
  });
}

TEST(FetchPage, EndsTheBodyAtTheAnnouncedLengthOnAKeptAliveConnection) {
  // header is left empty in these rows because it is not compared. Line ends count toward the
  // length: ab CR LF cd CR LF is 8 bytes, and 6 without the last pair. With a length of 3 the
  // final CR is counted but does not appear in the text.
  const Response cases[] = {
      {"lines", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nab\r\ncd\r\n", "", "abcd"},
      {"no final line end", "HTTP/1.1 200 OK\r\ncontent-length:  6 \r\n\r\nab\r\ncd", "", "abcd"},
      {"a final CR", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab\r", "", "ab"},
      {"empty", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "", ""},
      {"more than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", "", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, 80);
    bool clientClosedFirst = false;
    AnswerAndHoldOn(peer, c.bytes, clientClosedFirst);
    peer.Start();
    std::string header, body;
    FetchPage(host, "/", header, body);
    peer.Received();
    EXPECT_TRUE(clientClosedFirst) << "the client waited for the server's close";
    EXPECT_EQ(body, c.body);
  }
}

TEST(FetchPage, FetchesAWholePageFromNginxWithoutWaitingForItsKeepAlive) {
  ScratchDirectory site;
  const auto [page, joined] = PageOfLinesOf(1 << 20);
  test::WriteFile(site.path() / "index.html", page);
  const std::string host = TestAddress();
  RealServer nginx("nginx", host, 80, {"--root", site.path().string()});
  std::string header, body;
  const auto start = std::chrono::steady_clock::now();
  FetchPage(host, "/", header, body);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(header.rfind("HTTP/1.1 200 OK", 0), 0u) << header;
  EXPECT_NE(header.find("Content-Length: " + std::to_string(page.size())), std::string::npos);
  EXPECT_TRUE(body == joined) << "body of " << body.size() << " bytes differs";
  EXPECT_LT(took, std::chrono::seconds(20)) << "waited for the keep-alive timeout";
}

// A page this large is faulted in by other threads while it is received: the bytes written
// stay as they are, and a page the cap ends stops them early.
TEST(FetchPage, HoldsALargePageWholeOrUpToItsCap) {
  ScratchDirectory site;
  const auto [page, joined] = PageOfLinesOf(24 << 20);
  test::WriteFile(site.path() / "index.html", page);
  const std::string host = TestAddress();
  RealServer nginx("nginx", host, 80, {"--root", site.path().string()});
  const ResponseLimits saved = HttpResponseLimits();
  const std::size_t cap = 10 << 20;
  // Finds the last LF among the first cap bytes and keeps the text through it, which is the whole
  // lines that fit. With a cap of 12 and the lines abc, defgh and ij, each ended by CR LF, that LF
  // is at index 11 and 12 bytes are kept.
  std::string kept = page.substr(0, page.rfind('\n', cap - 1) + 1);
  std::erase_if(kept, [](char c) { return c == '\r' || c == '\n'; });
  const struct {
    const char* name;
    std::size_t cap;
    const std::string& body;
  } cases[] = {{"the whole page", saved.page, joined}, {"a cap inside the page", cap, kept}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponseLimits().page = c.cap;
    std::string header, body;
    FetchPage(host, "/", header, body);
    EXPECT_TRUE(body == c.body) << "body of " << body.size() << " bytes, not " << c.body.size();
  }
  HttpResponseLimits() = saved;
}

}  // namespace
}  // namespace telwire
