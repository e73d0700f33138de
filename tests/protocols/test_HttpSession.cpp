// The HTTP session: connections kept for the next request to their origin and only then, a
// request sent again only when that changes nothing, the pool's caps, and TLS sessions resumed
// on new connections; against scripted servers that keep their connections and against nginx.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KeepAliveSite.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/HttpSession.h"
#include "telwire/Trace.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::KeepAliveSite;
using test::OkWith;
using test::RealServer;
using test::SiteAnswer;
using test::TestAddress;
using test::TestCertificates;

// Leaves the method at its default; tests that post change it afterwards.
HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

// A transfer's outcome and the body its sink was handed.
struct Fetched {
  Outcome outcome;
  HttpResponse response;
  std::string body;
};

// Gives back the body along with the outcome, so a test can also check what reached the sink
// before a failure.
Fetched Fetch(HttpSession& session, const HttpRequest& request) {
  Fetched fetched;
  fetched.outcome = session.Transfer(request, fetched.response, [&](std::string_view bytes) {
    fetched.body.append(bytes);
    return true;
  });
  return fetched;
}

// The connections the client made, and the TLS handshakes that resumed a session, as the trace
// tells them while the object lives.
class ConnectionsSeen {
 public:
  // The sink points at this object, hence no copies, and the destructor takes the sink away again.
  ConnectionsSeen() {
    SetTraceSink([this](const TraceEvent& event) {
      if (event.kind == TraceKind::Connected) ++connected;
      if (event.kind == TraceKind::TlsHandshake &&
          std::string_view(event.text).find("the session was resumed") != std::string_view::npos)
        ++resumed;
    });
  }
  ~ConnectionsSeen() { SetTraceSink({}); }
  ConnectionsSeen(const ConnectionsSeen&) = delete;
  ConnectionsSeen& operator=(const ConnectionsSeen&) = delete;
  // Counts from the object's creation on, so a test opens a new scope with a new object to start
  // again from zero.
  int connected = 0;
  int resumed = 0;
};

class HttpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketTimeLimits().wait = 2s;
    SocketTimeLimits().lowSpeedTime = 2s;
  }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
  const std::string host = TestAddress();
  // The address is the fixture's, so this suits sites started on that address.
  std::string Url(const KeepAliveSite& site, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(site.port()) + path;
  }
};

// Each answer marks its end in another way. If the client misjudged one, the next answer on the
// same connection would start in the wrong place, so the later cases also check the earlier ones.
TEST_F(HttpSessionTest, CarriesRequestsOfEveryFramingOnOneConnection) {
  // Seven answers for six cases, because the redirect takes two requests.
  const std::vector<std::string> answers = {
      OkWith("first"),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n"
      "T: 1\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",  // to the HEAD
      "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing",
      "HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 5\r\n\r\nmoved",
      OkWith("there"),
  };
  KeepAliveSite site(host, 0, [&](int, int request, const std::string&) {
    // A request beyond the seventh would make at() throw rather than get some answer by chance.
    return SiteAnswer{answers.at(static_cast<std::size_t>(request))};
  });
  HttpSession session;
  const struct {
    HttpMethod method;
    std::string body;
    OutcomeKind kind;
  } cases[] = {
      {HttpMethod::Get, "first", OutcomeKind::Ok},
      {HttpMethod::Get, "abcde", OutcomeKind::Ok},
      {HttpMethod::Get, "", OutcomeKind::Ok},
      {HttpMethod::Head, "", OutcomeKind::Ok},
      {HttpMethod::Get, "missing", OutcomeKind::RefusedByServer},
      {HttpMethod::Get, "there", OutcomeKind::Ok},  // after a redirect on the same connection
  };
  for (const auto& c : cases) {
    HttpRequest request = Get(Url(site, "/"));
    request.method = c.method;
    request.followRedirects = true;
    const Fetched fetched = Fetch(session, request);
    EXPECT_EQ(fetched.outcome.kind, c.kind) << fetched.outcome.message;
    // A refusal's body still reaches the sink, while the redirect's own "moved" does not.
    EXPECT_EQ(fetched.body, c.body);
  }
  EXPECT_EQ(site.Connections(), 1);
  // After the last answer the connection is back in the pool, ready for another request.
  EXPECT_EQ(session.IdleConnections(), 1u);
  // HTTP/1.1 keeps connections open by default, so the client has no need to say so.
  for (const std::string& request : site.Requests())
    EXPECT_EQ(request.find("Connection:"), std::string::npos) << request;
}

TEST_F(HttpSessionTest, OpensANewConnectionWhenTheLastCannotCarryAnother) {
  const std::string hundred(100, 'h');
  // Each case makes one transfer that may spoil the connection, then a plain one. Two connections
  // mean the first was dropped; the single 1 is HTTP/1.0 with an explicit keep-alive.
  const struct {
    const char* what;
    SiteAnswer first;
    int connections;
    OutcomeKind kind = OutcomeKind::Ok;
    std::uint64_t bodyLimit = 0;
    bool sinkStops = false;
    std::vector<HttpField> fields = {};
  } cases[] = {
      {"the server says close", {OkWith("a", "Connection: close\r\n"), SiteAnswer::Close}, 2},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na"}, 2},
      {"HTTP/1.0 with keep-alive",
       {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\na"},
       1},
      {"a body that ends at the close", {"HTTP/1.1 200 OK\r\n\r\na", SiteAnswer::Close}, 2},
      {"bytes after the response", {OkWith("a") + "HTTP/1.1 200 OK\r\n"}, 2},
      {"the server closes it while idle", {OkWith("a"), SiteAnswer::CloseLater}, 2},
      {"the sink stops", {OkWith(hundred)}, 2, OutcomeKind::LocalFile, 0, true},
      {"past the body's cap", {OkWith(hundred)}, 2, OutcomeKind::TooMuch, 10},
      {"the caller asks for the close",
       {OkWith("a")},
       2,
       OutcomeKind::Ok,
       0,
       false,
       {{"Connection", "close"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Just the very first request gets the case's answer. Later ones get "b", so leftovers of the
    // first response cannot pass for the second.
    KeepAliveSite site(host, 0, [&](int connection, int request, const std::string&) {
      return connection == 0 && request == 0 ? c.first : SiteAnswer{OkWith("b")};
    });
    HttpSession session;
    HttpRequest request = Get(Url(site, "/"));
    request.bodyLimit = c.bodyLimit;
    request.fields = c.fields;
    HttpResponse response;
    // A sink that returns false ends the transfer, which leaves part of the 100 bytes unread; the
    // cap of 10 does the same. A connection in that state cannot carry another response.
    const Outcome first =
        session.Transfer(request, response, [&](std::string_view) { return !c.sinkStops; });
    EXPECT_EQ(first.kind, c.kind) << first.message;
    // Long enough for a site told to close later to have done so before the second request.
    std::this_thread::sleep_for(2 * KeepAliveSite::idleClose);
    // A fresh request, without the cap or the fields of the first.
    const Fetched second = Fetch(session, Get(Url(site, "/")));
    EXPECT_TRUE(second.outcome) << second.outcome.message;
    EXPECT_EQ(second.body, "b");
    EXPECT_EQ(site.Connections(), c.connections);
  }
}

TEST_F(HttpSessionTest, SendsAGetOnceMoreWhenAKeptConnectionClosesUnansweredButNeverAPost) {
  // A GET may be repeated without changing anything at the server. A POST may have taken effect
  // before the connection closed, so it has to fail instead.
  for (const HttpMethod method : {HttpMethod::Get, HttpMethod::Post}) {
    const bool get = method == HttpMethod::Get;
    SCOPED_TRACE(get ? "GET" : "POST");
    // The server closes the kept connection just as the second request comes.
    KeepAliveSite site(host, 0, [](int connection, int request, const std::string&) {
      if (connection == 0 && request == 1) return SiteAnswer{"", SiteAnswer::Unanswered};
      return SiteAnswer{OkWith(std::to_string(connection))};
    });
    HttpSession session;
    // Leaves a connection in the pool; the repeat is allowed on a kept connection, so the case
    // needs one.
    ASSERT_TRUE(Fetch(session, Get(Url(site, "/"))).outcome);
    HttpRequest request = Get(Url(site, "/again"));
    request.method = method;
    if (!get) {
      request.body = BodyFromBytes("once");
      request.bodyLength = 4;
    }
    const Fetched again = Fetch(session, request);
    if (get) {
      EXPECT_TRUE(again.outcome) << again.outcome.message;
      // The site answers with the connection's number: "1" is the second connection, where the
      // repeat went.
      EXPECT_EQ(again.body, "1");
    } else {
      EXPECT_EQ(again.outcome.kind, OutcomeKind::BrokeOff) << again.outcome.message;
      EXPECT_EQ(again.outcome.message, "The server closed the connection within the status line");
    }
    EXPECT_EQ(site.Connections(), get ? 2 : 1);
    // For the GET these are the first request, the unanswered one and its repeat; for the POST,
    // the first and the unanswered one.
    EXPECT_EQ(site.Requests().size(), get ? 3u : 2u) << "the POST went once";
  }
}

TEST_F(HttpSessionTest, NoticesBeforeUseThatTheServerClosedAKeptConnection) {
  KeepAliveSite site(host, 0, [](int connection, int, const std::string&) {
    // The body names the connection that answered, counted from 0, and the site closes each one a
    // little later.
    return SiteAnswer{OkWith(std::to_string(connection)), SiteAnswer::CloseLater};
  });
  HttpSession session;
  ASSERT_TRUE(Fetch(session, Get(Url(site, "/"))).outcome);
  // By now the server's close has reached the client, so the session can see it before it writes
  // anything.
  std::this_thread::sleep_for(2 * KeepAliveSite::idleClose);
  // Not a request that may go twice: it must not meet the closed connection at all.
  HttpRequest post = Get(Url(site, "/post"));
  post.method = HttpMethod::Post;
  post.body = BodyFromBytes("once");
  post.bodyLength = 4;
  const Fetched posted = Fetch(session, post);
  EXPECT_TRUE(posted.outcome) << posted.outcome.message;
  // Answered on the second connection, so the kept one was given up before the POST was sent.
  EXPECT_EQ(posted.body, "1");
  EXPECT_EQ(site.Requests().size(), 2u);
}

TEST_F(HttpSessionTest, KeepsNoConnectionOfARedirectToAnotherPort) {
  KeepAliveSite there(host, 0,
                      [](int, int, const std::string&) { return SiteAnswer{OkWith("there")}; });
  // Made before the second site, whose answers refer to it and so need it to outlive them.
  const std::string location = Url(there, "/b");
  KeepAliveSite here(host, 0, [&](int, int, const std::string& received) {
    // The second visit to this site gets a plain answer, so that it does not redirect again.
    if (received.rfind("GET /again ", 0) == 0) return SiteAnswer{OkWith("again")};
    return SiteAnswer{"HTTP/1.1 302 Found\r\nLocation: " + location +
                      "\r\nContent-Length: 5\r\n\r\nmoved"};
  });
  HttpSession session;
  HttpRequest request = Get(Url(here, "/"));
  request.followRedirects = true;
  const Fetched moved = Fetch(session, request);
  ASSERT_TRUE(moved.outcome) << moved.outcome.message;
  EXPECT_EQ(moved.body, "there");
  EXPECT_EQ(Fetch(session, Get(Url(here, "/again"))).body, "again");
  // The connection at the redirect's target is kept as usual, and this request goes out on it.
  EXPECT_EQ(Fetch(session, Get(Url(there, "/c"))).body, "there");
  EXPECT_EQ(here.Connections(), 2) << "the redirect's connection was not kept";
  EXPECT_EQ(there.Connections(), 1);
}

TEST_F(HttpSessionTest, KeepsConnectionsWithinItsCapsAndItsIdleLimit) {
  const auto ok = [](int, int, const std::string&) { return SiteAnswer{OkWith("ok")}; };
  KeepAliveSite one(host, 0, ok), two(host, 0, ok), three(host, 0, ok);
  {
    // The session keeps at most two idle connections in all, and its idle limit of 60 seconds is
    // too long to matter here.
    HttpSession session({1, 2, 60s});
    // The third site pushes out the first's connection. The fourth fetch therefore connects to the
    // first site again and pushes out the second's, and the last finds the third's still there.
    // That makes 2, 1 and 1 connections.
    for (const KeepAliveSite* site : {&one, &two, &three, &one, &three})
      ASSERT_TRUE(Fetch(session, Get(Url(*site, "/"))).outcome);
    EXPECT_EQ(session.IdleConnections(), 2u);
    EXPECT_EQ(one.Connections(), 2) << "the oldest went at the cap in all";
    EXPECT_EQ(two.Connections(), 1);
    EXPECT_EQ(three.Connections(), 1);
  }
  // Here the caps are out of reach and the idle limit of 20 ms decides; the sleep is three times
  // as long.
  HttpSession brief({4, 16, 20ms});
  ASSERT_TRUE(Fetch(brief, Get(Url(two, "/"))).outcome);
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(Fetch(brief, Get(Url(two, "/"))).outcome);
  // One connection from the first session and two from this one, which found its own too old to
  // use.
  EXPECT_EQ(two.Connections(), 3) << "a connection idle past the limit is not used";
}

TEST_F(HttpSessionTest, KeepsConnectionsToNginxAndResumesItsTlsSessions) {
  test::ScratchDirectory root;
  test::WriteFile(root.path() / "small.txt", std::string(250, 's'));
  TestCertificates certificates({host});
  const TlsOptions trust{certificates.File("ca.pem")};
  // Starts nginx with the certificate it is handed, so the same address and ports can later
  // present another one.
  const auto nginxWith = [&](const TestCertificates& presented) {
    return std::make_unique<RealServer>(
        "nginx", host, 8080,
        std::vector<std::string>{"--root", root.path().string(), "--port", "8080", "--secure-port",
                                 "8443", "--cert", presented.File("chain.pem"), "--key",
                                 presented.File("key.pem")});
  };
  auto nginx = nginxWith(certificates);
  HttpSession session;
  for (const std::string& url :
       {"http://" + host + ":8080/small.txt", "https://" + host + ":8443/small.txt"}) {
    SCOPED_TRACE(url);
    // A new count for each URL: twenty transfers, one connection.
    ConnectionsSeen seen;
    for (int i = 0; i < 20; ++i) {
      HttpRequest request = Get(url);
      request.tls = trust;
      const Fetched fetched = Fetch(session, request);
      ASSERT_TRUE(fetched.outcome) << fetched.outcome.message << nginx->Log();
      EXPECT_EQ(fetched.body, std::string(250, 's'));
    }
    EXPECT_EQ(seen.connected, 1);
  }
  {
    // The first goes on the kept connection and asks for its close; the others each on a
    // connection of their own, whose handshake resumes the kept session.
    ConnectionsSeen seen;
    for (int i = 0; i < 3; ++i) {
      HttpRequest request = Get("https://" + host + ":8443/small.txt");
      request.tls = trust;
      // Asking for the close also leaves no idle TLS connection behind, so each block below has to
      // make a new handshake.
      request.fields = {{"Connection", "close"}};
      ASSERT_TRUE(Fetch(session, request).outcome);
    }
    // Three transfers, but the first used the connection kept by the loop above.
    EXPECT_EQ(seen.connected, 2);
    EXPECT_EQ(seen.resumed, 2);
  }
  {
    // Another system store named: the kept session is not offered either.
    ConnectionsSeen seen;
    ::setenv("SSL_CERT_FILE", certificates.File("chain.pem").c_str(), 1);
    HttpRequest request = Get("https://" + host + ":8443/small.txt");
    // The CA file is the same as before; the environment is all that changed, so it must count as
    // part of the trust a session was made under.
    request.tls = trust;
    request.fields = {{"Connection", "close"}};
    // The verification itself still succeeds; it is a full handshake in place of a resumed one.
    EXPECT_TRUE(Fetch(session, request).outcome);
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(seen.connected, 1);
    EXPECT_EQ(seen.resumed, 0);
  }
  {
    // Other trust: the kept session is not offered.
    ConnectionsSeen seen;
    HttpRequest request = Get("https://" + host + ":8443/small.txt");
    request.tls = trust;
    // A different CA file in the options must part the sessions just as the environment did.
    request.tls.caFile = certificates.File("chain.pem");
    request.fields = {{"Connection", "close"}};
    // The outcome is left unchecked: what matters is that a new connection was made and no session
    // resumed on it.
    Fetch(session, request);
    EXPECT_EQ(seen.connected, 1);
    EXPECT_EQ(seen.resumed, 0);
  }
  // Another server on the same port, whose certificate no trusted CA signed: the kept session
  // does not carry the trust over to it.
  nginx.reset();
  // Issued for the same address by a CA of its own, so neither the name nor the port tells the two
  // servers apart.
  const TestCertificates other({host});
  // The first nginx was ended beforehand because both use the same two ports.
  nginx = nginxWith(other);
  HttpRequest request = Get("https://" + host + ":8443/small.txt");
  request.tls = trust;
  // Goes through the same session, which still has what it kept from the first server; the new
  // certificate must be verified all the same.
  const Fetched refused = Fetch(session, request);
  EXPECT_EQ(refused.outcome.kind, OutcomeKind::NoSecureConnection) << refused.outcome.message;
}

}  // namespace
}  // namespace telwire
