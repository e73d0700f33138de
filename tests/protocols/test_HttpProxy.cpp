// Requests through proxies: the no_proxy list, the absolute form and Proxy-Authorization sent
// only to the proxy they belong to, CONNECT tunnels within which the origin's certificate is
// verified, and refusals told as the proxy's; against scripted proxies and squid.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "KeepAliveSite.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/HttpSession.h"
#include "telwire/HttpTransfer.h"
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

TEST(BypassesProxyTest, ReadsHostsDomainsAddressesAndRanges) {
  const struct {
    const char* list;
    const char* host;
    bool bypassed;
  } rows[] = {
      {"", "example.com", false},
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"EXAMPLE.com", "www.Example.COM", true},
      {"example.com", "www.example.com.", true},
      {" other.org , example.com ", "example.com", true},
      {"other.org,,", "example.com", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.0.0/23", "192.168.1.9", true},
      {"192.168.0.0/23", "192.168.2.9", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/8", "10.example.com", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"*.example.com", "www.example.com", false},
  };
  // The rows have no names, so a failure prints the list and the host to tell which one it was.
  for (const auto& row : rows)
    EXPECT_EQ(BypassesProxy(row.list, row.host), row.bypassed)
        << '"' << row.list << "\" for " << row.host;
}

// The lines the client sent, as the trace tells them while the object lives.
class SentLines {
 public:
  // The sink holds a pointer to this object, so the object must stay where it is for as long as
  // the sink is set.
  SentLines() {
    SetTraceSink([this](const TraceEvent& event) {
      if (event.kind == TraceKind::Sent) lines.emplace_back(event.text);
    });
  }
  // The destructor's body runs before the members are destroyed, so the sink is gone before the
  // vector it appends to.
  ~SentLines() { SetTraceSink({}); }
  // A copy's destructor would clear the sink while the first object still relied on it.
  SentLines(const SentLines&) = delete;
  SentLines& operator=(const SentLines&) = delete;
  // Searching backwards from position 0 can match at the start of the line alone, which makes this
  // a prefix test; the result adds 0 or 1. Callers end a prefix with a space where a longer URL or
  // port must not match as well.
  int Starting(std::string_view prefix) const {
    int count = 0;
    for (const std::string& line : lines) count += line.rfind(prefix, 0) == 0;
    return count;
  }
  std::vector<std::string> lines;
};

class HttpProxyTest : public ::testing::Test {
 protected:
  // Short limits let a test in which a peer stays silent fail within seconds instead of hanging.
  void SetUp() override {
    SocketTimeLimits().wait = 2s;
    SocketTimeLimits().lowSpeedTime = 2s;
  }
  // The limits outlive the fixture, so the defaults go back for the tests that run after it.
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
  // The proxies of these tests listen on this address.
  const std::string host = TestAddress();
  // The origin has an address of its own, so a no_proxy entry for it cannot be mistaken for one
  // that names the proxy.
  const std::string other = TestAddress(1);
};

// Makes one transfer outside any HttpSession. The outcome comes back through the reference and the
// body as the result, so a caller can look at both even when the transfer failed.
std::string Fetch(const HttpRequest& request, Outcome& outcome) {
  std::string body;
  HttpResponse response;
  outcome = TransferPage(request, response, [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  return body;
}

// Both sites answer by themselves and the scripted proxy forwards nothing, so the body alone tells
// which one was reached: "proxied" or "direct".
TEST_F(HttpProxyTest, SendsTheWholeUrlAndCredentialsToTheProxyAndNothingOfItDirectly) {
  KeepAliveSite proxy(host, 0, [](int, int, const std::string&) {
    return SiteAnswer{OkWith("proxied"), SiteAnswer::Close};
  });
  KeepAliveSite origin(other, 0, [](int, int, const std::string&) {
    return SiteAnswer{OkWith("direct"), SiteAnswer::Close};
  });
  HttpRequest request;
  // The user information and the fragment are there to be left out: neither may show up in the
  // request line the proxy gets.
  request.url = "http://who:pw@" + other + ":" + std::to_string(origin.port()) + "/a/b?c=d#e";
  request.proxy.forHttp = "http://" + host + ":" + std::to_string(proxy.port());
  request.proxy.user = "lab";
  request.proxy.password = "secret";
  Outcome outcome;
  EXPECT_EQ(Fetch(request, outcome), "proxied");
  ASSERT_TRUE(outcome) << outcome.message;
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const std::string sent = proxy.Requests()[0];
  // The match starts at position 0 and runs to the line's end, so a leftover "who:pw@" or "#e"
  // would fail it.
  EXPECT_EQ(
      sent.rfind(
          "GET http://" + other + ":" + std::to_string(origin.port()) + "/a/b?c=d HTTP/1.1\r\n", 0),
      0u)
      << sent;
  // "lab:secret" in base64 (RFC 7617 2).
  EXPECT_NE(sent.find("\r\nProxy-Authorization: Basic bGFiOnNlY3JldA==\r\n"), std::string::npos);

  // The proxy and its credentials stay set in the request; the no_proxy entry alone must keep both
  // out of the second transfer.
  request.proxy.noProxy = other;
  EXPECT_EQ(Fetch(request, outcome), "direct");
  ASSERT_TRUE(outcome) << outcome.message;
  // One request in all, though two transfers were made: the first did not reach the origin behind
  // the proxy's back.
  ASSERT_EQ(origin.Requests().size(), 1u);
  // Sent directly, the request line holds just the path and the query.
  EXPECT_EQ(origin.Requests()[0].rfind("GET /a/b?c=d HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(origin.Requests()[0].find("Proxy-Authorization"), std::string::npos);
}

// The first proxy answers the http request with a redirect to https, so the second hop is looked
// up under forHttps and starts with a CONNECT. The second proxy refuses that, so the test needs
// neither an origin nor TLS.
TEST_F(HttpProxyTest, GivesNoCredentialsToTheProxyARedirectLeadsToAndTellsItsRefusal) {
  KeepAliveSite first(host, 0, [&](int, int, const std::string&) {
    return SiteAnswer{
        "HTTP/1.1 302 Found\r\nLocation: https://" + other + "/\r\nContent-Length: 0\r\n\r\n",
        SiteAnswer::Close};
  });
  KeepAliveSite second(host, 0, [](int, int, const std::string&) {
    return SiteAnswer{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", SiteAnswer::Close};
  });
  HttpRequest request;
  request.url = "http://" + other + "/";
  request.followRedirects = true;
  // Both proxies are given as a bare host and port: a proxy setting needs no scheme.
  request.proxy.forHttp = host + ":" + std::to_string(first.port());
  request.proxy.forHttps = host + ":" + std::to_string(second.port());
  request.proxy.user = "lab";
  request.proxy.password = "secret";
  Outcome outcome;
  Fetch(request, outcome);
  EXPECT_EQ(outcome.kind, OutcomeKind::RefusedByServer);
  // The code is that of the CONNECT's answer, not the 302 that came before it.
  EXPECT_EQ(outcome.replyCode, 403);
  // The Location names no port, so 443 is the default of https.
  EXPECT_NE(outcome.message.find("The proxy refused the tunnel to " + other + ":443"),
            std::string::npos)
      << outcome.message;
  ASSERT_EQ(first.Requests().size(), 1u);
  // The credentials did go to the proxy the request began with, so their absence below comes from
  // the redirect and not from the settings.
  EXPECT_NE(first.Requests()[0].find("Proxy-Authorization:"), std::string::npos);
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(second.Requests()[0].rfind("CONNECT " + other + ":443 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(second.Requests()[0].find("Proxy-Authorization"), std::string::npos);
}

// One value has a scheme that is not http, the other has no host. Nothing is started to listen
// here: the refusal must be BadInput, not a failed connection.
TEST_F(HttpProxyTest, RefusesAProxyThatIsNoHttpUrl) {
  HttpRequest request;
  request.url = "http://" + other + "/";
  // The second value is spelled as a std::string because both elements of the braced list must
  // have one type for the loop to deduce it.
  for (const std::string& proxy : {"socks5://" + host, std::string("http://")}) {
    request.proxy.forHttp = proxy;
    Outcome outcome;
    Fetch(request, outcome);
    EXPECT_EQ(outcome.kind, OutcomeKind::BadInput) << proxy;
  }
}

// squid in front of nginx, with or without Basic proxy authentication.
class SquidTest : public HttpProxyTest {
 protected:
  void SetUp() override {
    // The base's SetUp comes first, since it sets the short limits that are replaced below; the
    // other way round the short ones would stay.
    HttpProxyTest::SetUp();
    // Nothing here waits for a time limit, while squid's first relay on a busy machine may
    // take longer than the scripted proxies' short ones.
    SocketTimeLimits().wait = 10s;
    SocketTimeLimits().lowSpeedTime = 10s;
    test::WriteFile(root.path() / "page.txt", std::string(3000, 'p'));
    // "lab" with the password "secret", in the Apache MD5 form squid's helper reads.
    test::WriteFile(scratch.path() / "passwords", "lab:$apr1$Nk0kNfwG$u0cWocp0/JT4YUSdkZ.DV/\n");
    // One nginx serves the same page in the clear on 8080 and over TLS on 8443.
    nginx = std::make_unique<RealServer>(
        "nginx", other, 8080,
        std::vector<std::string>{"--root", root.path().string(), "--port", "8080", "--secure-port",
                                 "8443", "--cert", certificates.File("chain.pem"), "--key",
                                 certificates.File("key.pem")});
  }
  // Each test starts the squid it needs; with no options it asks for no password.
  std::unique_ptr<RealServer> Squid(bool authenticates) {
    std::vector<std::string> options;
    if (authenticates) options = {"--passwords", (scratch.path() / "passwords").string()};
    return std::make_unique<RealServer>("squid", host, 3128, options);
  }
  // The CA file here is for the origin's certificate. Both schemes go to the same proxy, and
  // credentials are left for the test to add.
  HttpRequest Through(const std::string& url) const {
    HttpRequest request;
    request.url = url;
    request.tls.caFile = certificates.File("ca.pem");
    request.proxy.forHttp = request.proxy.forHttps = "http://" + host + ":3128";
    return request;
  }
  // The password file lies in a directory apart from the one nginx serves.
  test::ScratchDirectory root, scratch;
  // Issued for the address nginx listens on, the same as the fixture's second one, so that
  // verification through the tunnel can succeed.
  TestCertificates certificates{{test::TestAddress(1)}};
  // Declared last and so destroyed first: the server ends before its page and certificate
  // directories go.
  std::unique_ptr<RealServer> nginx;
};

TEST_F(SquidTest, FetchesInTheClearAndThroughATunnelThatVerifiesTheOrigin) {
  auto squid = Squid(false);
  // One session serves all four transfers, so that the second round of each URL can find the
  // connection of the first.
  HttpSession session;
  const SentLines sent;
  for (const std::string& url :
       {"http://" + other + ":8080/page.txt", "https://" + other + ":8443/page.txt"}) {
    SCOPED_TRACE(url);
    for (int i = 0; i < 2; ++i) {
      HttpRequest request = Through(url);
      HttpResponse response;
      std::string body;
      const Outcome outcome = session.Transfer(request, response, [&](std::string_view bytes) {
        body.append(bytes);
        return true;
      });
      // squid's own log is added, since a failure here may lie on its side.
      ASSERT_TRUE(outcome) << outcome.message << squid->Log();
      EXPECT_EQ(body, std::string(3000, 'p'));
    }
  }
  // Each kind once: the kept connection to the proxy, the kept tunnel to the origin.
  EXPECT_EQ(sent.Starting("GET http://" + other + ":8080/page.txt "), 2);
  // Two https transfers but one CONNECT: the second went through the tunnel the first had opened.
  EXPECT_EQ(sent.Starting("CONNECT " + other + ":8443 "), 1);
  // Through the tunnel the certificate is checked as without it: a CA that did not sign it
  // fails the handshake.
  const TestCertificates stranger({other});
  // The other CA issued a certificate for the same address, so the signer is all that differs.
  HttpRequest request = Through("https://" + other + ":8443/page.txt");
  request.tls.caFile = stranger.File("ca.pem");
  Outcome outcome;
  // This goes outside the session, so the tunnel it verified and kept plays no part.
  Fetch(request, outcome);
  EXPECT_EQ(outcome.kind, OutcomeKind::NoSecureConnection) << outcome.message;

  // An answer squid made itself, for an origin it cannot reach, is told as the proxy's.
  Fetch(Through("http://" + other + ":9/"), outcome);
  EXPECT_EQ(outcome.kind, OutcomeKind::RefusedByServer);
  EXPECT_EQ(outcome.message.rfind("The proxy answered 503", 0), 0u) << outcome.message;
}

// Each URL is tried without credentials, with a wrong password and with the right one. In the
// clear the 407 answers the request itself, over TLS it answers the CONNECT.
TEST_F(SquidTest, AuthenticatesToTheProxyAloneAndTellsItsRefusal) {
  auto squid = Squid(true);
  for (const std::string& url :
       {"http://" + other + ":8080/page.txt", "https://" + other + ":8443/page.txt"}) {
    SCOPED_TRACE(url);
    HttpRequest request = Through(url);
    Outcome outcome;
    Fetch(request, outcome);
    EXPECT_EQ(outcome.kind, OutcomeKind::RefusedByServer);
    EXPECT_EQ(outcome.replyCode, 407);
    // Just the opening words are compared, because a refused request and a refused tunnel are
    // worded differently after them.
    EXPECT_EQ(outcome.message.rfind("The proxy ", 0), 0u) << outcome.message;

    request.proxy.user = "lab";
    request.proxy.password = "wrong";
    Fetch(request, outcome);
    EXPECT_EQ(outcome.replyCode, 407) << outcome.message;

    request.proxy.password = "secret";
    // Created after the refused attempts, so the wrong password's field is not in the count.
    const SentLines sent;
    EXPECT_EQ(Fetch(request, outcome), std::string(3000, 'p'));
    ASSERT_TRUE(outcome) << outcome.message << squid->Log();
    // Once, to the proxy: in the request itself in the clear, in CONNECT alone over TLS.
    EXPECT_EQ(sent.Starting("Proxy-Authorization: Basic "), 1);
  }
}

TEST_F(SquidTest, GoesOverTlsToAnHttpsProxyAndCarriesTheOriginsSessionInsideIt) {
  // The proxy's certificate comes from a CA of its own: each session is verified under its
  // own trust, the proxy's for the proxy's host, the origin's through the tunnel.
  const TestCertificates proxyCertificates({host});
  // This squid listens on a port of its own and speaks TLS to its clients; the fixture's Squid()
  // is not used here.
  RealServer squid("squid", host, 3129, proxyCertificates.ServerOptions());
  // Starts from the fixture's request, which trusts the origin's CA, and puts the proxy's CA in
  // its own setting. The two stay apart, so each can be broken alone below.
  const auto secure = [&](const std::string& url) {
    HttpRequest request = Through(url);
    request.proxy.forHttp = request.proxy.forHttps = "https://" + host + ":3129";
    request.proxy.caFile = proxyCertificates.File("ca.pem");
    return request;
  };
  const std::string page = "http://" + other + ":8080/page.txt";
  const std::string securePage = "https://" + other + ":8443/page.txt";
  HttpSession session;
  const SentLines sent;
  for (const std::string& url : {page, securePage}) {
    SCOPED_TRACE(url);
    for (int i = 0; i < 2; ++i) {
      HttpRequest request = secure(url);
      HttpResponse response;
      std::string body;
      const Outcome outcome = session.Transfer(request, response, [&](std::string_view bytes) {
        body.append(bytes);
        return true;
      });
      ASSERT_TRUE(outcome) << outcome.message << squid.Log();
      EXPECT_EQ(body, std::string(3000, 'p'));
    }
  }
  // Kept as over a plain proxy: one connection to the proxy, one tunnel to the origin.
  EXPECT_EQ(sent.Starting("GET " + page + " "), 2);
  // The second https transfer reused the tunnel, although that tunnel itself runs inside a TLS
  // session.
  EXPECT_EQ(sent.Starting("CONNECT " + other + ":8443 "), 1);

  // Each row spoils one of the two trusts and leaves the other whole.
  const struct {
    const char* trust;  // what is changed
    bool proxyTrusted, originTrusted;
  } rows[] = {
      {"the proxy's CA left out", false, true},
      {"the proxy's CA for the origin", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trust);
    // The plain page never meets the origin's certificate, so it shows which failures belong to
    // the proxy alone.
    for (const std::string& url : {page, securePage}) {
      HttpRequest request = secure(url);
      if (!row.proxyTrusted) request.proxy.caFile.clear();
      if (!row.originTrusted) request.tls.caFile = proxyCertificates.File("ca.pem");
      Outcome outcome;
      Fetch(request, outcome);
      // Without trust in the proxy both URLs fail, since its handshake comes before either
      // request. Without trust in the origin just the https page fails: of the four cases, three
      // fail and one is Ok.
      const bool fails = !row.proxyTrusted || url == securePage;
      EXPECT_EQ(outcome.kind, fails ? OutcomeKind::NoSecureConnection : OutcomeKind::Ok)
          << url << ": " << outcome.message;
      // A refused proxy says it was the proxy; a refused origin does not.
      if (fails) {
        // Compares two truths: the prefix must be there when the proxy was not trusted and must be
        // absent when the origin was not.
        EXPECT_EQ(outcome.message.rfind("The proxy: ", 0) == 0, !row.proxyTrusted)
            << outcome.message;
      }
    }
  }
}

}  // namespace
}  // namespace telwire
