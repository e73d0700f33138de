// A large request body first asks "Expect: 100-continue": it goes on the server's 100, or
// after a short wait without one, and never when a final answer comes in its place (that
// connection is then not kept, since the server would read the unsent body as a request).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "ScriptedPeer.h"
#include "telwire/HttpSession.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;
using test::TestAddress;

// Plays the server of a PUT with a scripted peer and judges when the body leaves by the head
// received, the body bytes read and the time taken. Put builds the request, and ReadBody is the
// peer's step that collects the body once the head is in. The size kLarge is one byte above the
// threshold, the smallest that asks first; a body of exactly kHttpContinueAbove goes without
// asking.
constexpr std::size_t kLarge = kHttpContinueAbove + 1;

// The returned step keeps a reference to the string, so the tests declare the string before the
// peer that runs the step.
std::function<void(int)> ReadBody(std::size_t length, std::string& into) {
  return [length, &into](int socket) {
    char buffer[65536];
    while (into.size() < length) {
      // Asks for no more than is still missing, so bytes beyond the body stay unread on the
      // socket.
      const ssize_t n = ::recv(socket, buffer, std::min(sizeof buffer, length - into.size()), 0);
      // A close or a failed read ends the step quietly; the short string then shows up in the
      // caller's size check.
      if (n <= 0) return;
      into.append(buffer, static_cast<std::size_t>(n));
    }
  };
}

class HttpContinueTest : public ::testing::Test {
 protected:
  void SetUp() override { SocketTimeLimits().wait = 2s; }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }

  HttpRequest Put(std::size_t size) {
    HttpRequest request;
    request.url = "http://" + host + ":8080/up";
    request.method = HttpMethod::Custom;
    request.methodName = "PUT";
    request.body = BodyFromBytes(std::string(size, 'b'));
    // Must equal what the body source gives, since the source itself is not asked for its size
    // here.
    request.bodyLength = size;
    request.continueWait = 100ms;
    return request;
  }

  const std::string host = TestAddress();
};

TEST_F(HttpContinueTest, SendsALargeBodyOnTheServersContinueOrAfterTheWait) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "100 Continue" : "no answer");
    std::string body;
    ScriptedPeer peer(host, 8080);
    peer.ExpectLinesUntil("");
    // Without this the peer stays silent and simply reads, so the body can only come once the
    // client's wait has run out.
    if (answers) peer.Send("HTTP/1.1 100 Continue\r\n\r\n");
    peer.Do(ReadBody(kLarge, body))
        .Send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
        .Close();
    peer.Start();
    HttpRequest request = Put(kLarge);
    if (!answers) request.continueWait = 150ms;
    HttpResponse response;
    // A steady clock, so that a change of the system time cannot upset the measured wait.
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = TransferPage(request, response, {});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome) << outcome.message;
    EXPECT_EQ(response.status, 201);
    // The peer sends its 201 only after ReadBody has returned, so the string is complete by the
    // time the transfer succeeds.
    EXPECT_EQ(body.size(), kLarge);
    const std::string head = peer.Received();
    EXPECT_NE(head.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << head;
    if (answers)
      EXPECT_LT(took, 150ms);  // it did not wait once the 100 came
    else
      EXPECT_GE(took, 150ms);
  }
}

TEST_F(HttpContinueTest, AFinalAnswerInPlaceOfTheContinueKeepsTheBodyAndTheConnection) {
  ScriptedPeer peer(host, 8080);
  // The stall of 300 ms outlasts the request's 100 ms wait, so a body wrongly sent after the wait
  // would go out while the peer still holds the connection open.
  peer.ExpectLinesUntil("")
      .Send("HTTP/1.1 413 Content Too Large\r\nContent-Length: 4\r\n\r\nbig!")
      .Stall(300ms)
      .Close();
  peer.Start();
  HttpSession session;
  HttpResponse response;
  std::string page;
  const Outcome outcome = session.Transfer(Put(kLarge), response, [&](std::string_view bytes) {
    page.append(bytes);
    return true;
  });
  EXPECT_EQ(outcome.kind, OutcomeKind::RefusedByServer) << outcome.message;
  EXPECT_EQ(outcome.replyCode, 413);
  // A refusal still delivers its page to the sink, so the caller can show the server's
  // explanation.
  EXPECT_EQ(page, "big!");
  // The answer was complete by its Content-Length, which would normally let the connection be
  // reused; the unsent body is what rules that out.
  EXPECT_EQ(session.IdleConnections(), 0u);
  const std::string received = peer.Received();
  // The head's closing blank line must be the last thing received; a single body byte would make
  // the size larger.
  EXPECT_EQ(received.size(), received.find("\r\n\r\n") + 4) << "the body went";
}

TEST_F(HttpContinueTest, AsksNothingForASmallBodyOrWhenTheCallerSetsExpect) {
  struct Row {
    std::size_t size;
    std::vector<HttpField> fields;
    std::string expect;  // the Expect line sent, if any
  };
  // The first row sits exactly on the threshold. The other two are above it, but the caller's own
  // Expect field, emptied or replaced, turns off both the question and the wait.
  const std::vector<Row> rows = {
      {kHttpContinueAbove, {}, ""},
      {kLarge, {{"Expect", ""}}, ""},
      {kLarge, {{"Expect", "x-own"}}, "Expect: x-own"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expect);
    std::string body;
    ScriptedPeer peer(host, 8080);
    peer.ExpectLinesUntil("")
        .Do(ReadBody(row.size, body))
        .Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        .Close();
    peer.Start();
    HttpRequest request = Put(row.size);
    request.fields = row.fields;
    request.continueWait = 5s;  // a wait would show as a time-out of the test's peer
    HttpResponse response;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(TransferPage(request, response, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    const std::string head = peer.Received();
    EXPECT_EQ(head.find("100-continue"), std::string::npos) << head;
    if (!row.expect.empty()) {
      EXPECT_NE(head.find("\r\n" + row.expect + "\r\n"), std::string::npos);
    }
    // Nothing asked must still mean everything sent: the whole body arrives without the peer ever
    // giving a 100.
    EXPECT_EQ(body.size(), row.size);
  }
}

}  // namespace
}  // namespace telwire
