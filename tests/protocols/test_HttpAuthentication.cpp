// Logging in to HTTP servers: challenges read as RFC 9110 11.6.1 writes them, Digest answers
// checked against RFC 7616's examples, the strongest challenge chosen, Basic kept off plain
// http unless allowed, the login kept from other origins; against scripted servers and nginx.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "KeepAliveSite.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/HttpSession.h"
#include "telwire/HttpTransfer.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::KeepAliveSite;
using test::OkWith;
using test::RealServer;
using test::SiteAnswer;
using test::TestAddress;
using test::TestCertificates;

// A challenge written out again: scheme, then token68 or name=value pairs.
std::string Written(const HttpChallenge& challenge) {
  // The brackets show where a value begins and ends, so a comma or blank inside it cannot be taken
  // for a separator when the texts are compared.
  std::string text = challenge.scheme;
  if (!challenge.token68.empty()) text += " " + challenge.token68;
  for (const auto& [name, value] : challenge.parameters) text += " " + name + "=[" + value + "]";
  return text;
}

// A comma separates challenges as well as the parameters of one challenge, so what follows it
// decides: a name with "=" goes on with the current challenge, a new scheme starts the next. Names
// come out in lower case and without the blanks round "=", quoted strings without their quotes and
// backslashes. An unclosed string loses its parameter but leaves the scheme.
TEST(ParseChallengesTest, ReadsSeveralChallengesTheirParametersAndQuotedStrings) {
  const struct {
    const char* value;
    std::vector<std::string> challenges;
  } rows[] = {
      {"Basic realm=\"lab\"", {"Basic realm=[lab]"}},
      {"Basic realm=\"a, b\", charset=\"UTF-8\"", {"Basic realm=[a, b] charset=[UTF-8]"}},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", Basic realm=\"x\"",
       {"Digest realm=[r] nonce=[n] qop=[auth,auth-int]", "Basic realm=[x]"}},
      {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"",
       {"Newauth realm=[apps] type=[1] title=[Login to \"apps\"]", "Basic realm=[simple]"}},
      {"Negotiate, Basic REALM = \"x\"", {"Negotiate", "Basic realm=[x]"}},
      {"Bearer abc/DEF+123==, Basic realm=x", {"Bearer abc/DEF+123==", "Basic realm=[x]"}},
      {"Bearer", {"Bearer"}},
      {"", {}},
      {" , ,Basic realm=a", {"Basic realm=[a]"}},
      {"Basic realm=\"never closed", {"Basic"}},
      // A token68 may end in "=".
      {"Basic realm=", {"Basic realm="}},
      {"Digest realm=\"a\\\\b\"", {"Digest realm=[a\\b]"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> written;
    for (const HttpChallenge& challenge : ParseChallenges(row.value))
      written.push_back(Written(challenge));
    // Comparing the whole lists also catches a challenge too many, one too few or a changed order.
    EXPECT_EQ(written, row.challenges) << row.value;
  }
}

TEST(DigestAuthorizationTest, AnswersAsTheExamplesOfItsRfc) {
  // RFC 7616 3.9.1.
  const HttpLogin login{"Mufasa", "Circle of Life"};
  // ALGORITHM is a placeholder that each row below replaces with its own name; the other values
  // are the same for both rows.
  const std::string challenge =
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=ALGORITHM, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
  const struct {
    const char* algorithm;
    const char* response;
  } rows[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& row : rows) {
    std::string text = challenge;
    // 9 is the length of the word ALGORITHM.
    text.replace(text.find("ALGORITHM"), 9, row.algorithm);
    const std::vector<HttpChallenge> parsed = ParseChallenges(text);
    // The comma inside the quoted qop value must not split the challenge in two.
    ASSERT_EQ(parsed.size(), 1u);
    // The client nonce and the count are handed in instead of being made up inside, so the
    // response can be compared with a fixed value.
    const std::string answer =
        DigestAuthorization(parsed[0], login, "GET", "/dir/index.html",
                            "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "00000001");
    EXPECT_NE(answer.find("response=\"" + std::string(row.response) + "\""), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
                          "qop=auth"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""),
              std::string::npos);
  }
  // Only qop=auth is answered, and only the algorithms it knows.
  for (const char* refused :
       {"Digest realm=r, nonce=n, qop=auth-int", "Digest realm=r, nonce=n, algorithm=SHA-512-256"})
    EXPECT_EQ(DigestAuthorization(ParseChallenges(refused)[0], login, "GET", "/", "c", "00000001"),
              "")
        << refused;
}

class HttpLoginTest : public ::testing::Test {
 protected:
  // Short limits let a site that does not answer fail the test within seconds.
  void SetUp() override {
    SocketTimeLimits().wait = 2s;
    SocketTimeLimits().lowSpeedTime = 2s;
  }
  // Runs after a failed ASSERT too, so the shared limits are put back for later tests in any case.
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
  const std::string host = TestAddress();
  // A second address, which makes a site there another origin than one at host.
  const std::string other = TestAddress(1);
};

// Makes one transfer without an HttpSession of the test's own. The body is emptied first, so that
// text from an earlier call cannot pass for the result of this one.
Outcome Fetch(const HttpRequest& request, std::string& body) {
  HttpResponse response;
  body.clear();
  return TransferPage(request, response, [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
}

// Offers Basic in one field and two Digest challenges together in a second one, with the strongest
// last. The nonces differ, so the answer shows which challenge was taken. The length of 5 matches
// "login" and lets the client find the end of the body without the connection being closed.
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\n"
    "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", algorithm=MD5, "
    "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", algorithm=SHA-256\r\n"
    "Content-Length: 5\r\n\r\nlogin";

TEST_F(HttpLoginTest, AnswersTheStrongestChallengeOnceOnTheSameConnection) {
  // Welcomes any Digest answer without checking it; whether it answers the right challenge is read
  // from the recorded request below.
  KeepAliveSite site(host, 0, [](int, int, const std::string& request) {
    if (request.find("\r\nAuthorization: Digest ") == std::string::npos)
      return SiteAnswer{kUnauthorized};
    return SiteAnswer{OkWith("welcome")};
  });
  HttpRequest request;
  request.url = "http://" + host + ":" + std::to_string(site.port()) + "/in?x=1";
  request.login = {"me", "pw"};
  HttpSession session;
  HttpResponse response;
  std::string body;
  const Outcome outcome = session.Transfer(request, response, [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  ASSERT_TRUE(outcome) << outcome.message;
  EXPECT_EQ(body, "welcome");
  const std::vector<std::string> requests = site.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request carries no login: nothing is sent before the server has asked for it.
  EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
  // The nonce n2 and SHA-256 belong together in the third challenge, and the uri must keep its
  // query. The count starts at 1 for a nonce used for the first time.
  for (const char* part : {"username=\"me\"", "realm=\"r\"", "uri=\"/in?x=1\"", "algorithm=SHA-256",
                           "nonce=\"n2\"", "nc=00000001", "qop=auth"})
    EXPECT_NE(requests[1].find(part), std::string::npos) << part << " in " << requests[1];
  // The answer has to come over the connection that carried the 401, which needs the body of the
  // 401 to be read to its end.
  EXPECT_EQ(site.Connections(), 1);

  // Wrong credentials: the second 401 is the outcome.
  KeepAliveSite refusing(host, 0,
                         [](int, int, const std::string&) { return SiteAnswer{kUnauthorized}; });
  request.url = "http://" + host + ":" + std::to_string(refusing.port()) + "/";
  EXPECT_EQ(Fetch(request, body).replyCode, 401);
  // One plain request and one with the login. The second 401 offers the same challenges again, and
  // a client that kept answering would never finish.
  EXPECT_EQ(refusing.Requests().size(), 2u);
}

TEST_F(HttpLoginTest, ASessionAnswersAKeptDigestChallengeAheadAndANewOneWhenItGoesStale) {
  // The nonce the site takes; one it no longer takes is answered 401 with stale=true.
  std::atomic<int> nonce{1};
  // Reads the nonce at the moment of the call, so the test can change what the site accepts
  // between two requests. The empty body has its length stated to keep the connection usable.
  const auto challenge = [&](bool stale) {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n" +
           std::to_string(nonce.load()) + "\", qop=\"auth\"" + (stale ? ", stale=true" : "") +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  // Three ways out: a request without Digest gets a plain 401, one with another nonce than the
  // current gets a 401 marked stale, and one with the current nonce is welcomed.
  const auto handler = [&](int, int, const std::string& request) {
    if (request.find("\r\nAuthorization: Digest ") == std::string::npos)
      return SiteAnswer{challenge(false)};
    if (request.find("nonce=\"n" + std::to_string(nonce.load()) + "\"") == std::string::npos)
      return SiteAnswer{challenge(true)};
    return SiteAnswer{OkWith("welcome")};
  };
  // Both sites use one handler and so the same nonce and realm; only the address tells them apart
  // for the client.
  KeepAliveSite site(host, 0, handler), elsewhere(other, 0, handler);
  const auto url = [](const KeepAliveSite& at, const std::string& address,
                      const std::string& path) {
    return "http://" + address + ":" + std::to_string(at.port()) + path;
  };
  HttpSession session;
  // Builds a fresh request each time, so whatever is remembered about the challenge from one call
  // to the next is held by the session.
  const auto get = [&](const std::string& target) {
    HttpRequest request;
    request.url = target;
    request.login = {"me", "pw"};
    HttpResponse response;
    const Outcome outcome = session.Transfer(request, response, {});
    EXPECT_TRUE(outcome) << target << ": " << outcome.message;
  };
  get(url(site, host, "/a"));
  get(url(site, host, "/b?x=1"));
  get(url(site, host, "/c"));
  std::vector<std::string> requests = site.Requests();
  // "/a" is sent twice, without and with the login; "/b" and "/c" once each.
  ASSERT_EQ(requests.size(), 4u);  // one 401 in all, then each answered ahead
  // Request 0 is the unanswered "/a". From then on the count goes up by one with each use of the
  // same nonce, while the uri follows the request.
  const struct {
    std::size_t request;
    const char* parts[2];
  } rows[] = {{1, {"uri=\"/a\"", "nc=00000001"}},
              {2, {"uri=\"/b?x=1\"", "nc=00000002"}},
              {3, {"uri=\"/c\"", "nc=00000003"}}};
  for (const auto& row : rows)
    for (const char* part : row.parts)
      EXPECT_NE(requests[row.request].find(part), std::string::npos)
          << part << " in " << requests[row.request];

  // A nonce gone stale: that request answers the new challenge, and the next one answers it
  // ahead.
  nonce = 2;
  get(url(site, host, "/d"));
  get(url(site, host, "/e"));
  requests = site.Requests();
  // The four from before, then "/d" with the old nonce at index 4, "/d" again with the new one at
  // index 5, and "/e" at index 6. The count starts again at 1 because it belongs to the nonce.
  ASSERT_EQ(requests.size(), 7u);
  for (const char* part : {"nonce=\"n2\"", "uri=\"/d\"", "nc=00000001"})
    EXPECT_NE(requests[5].find(part), std::string::npos) << part << " in " << requests[5];
  for (const char* part : {"nonce=\"n2\"", "uri=\"/e\"", "nc=00000002"})
    EXPECT_NE(requests[6].find(part), std::string::npos) << part << " in " << requests[6];

  // Another origin gets nothing ahead: its own 401 comes first.
  get(url(elsewhere, other, "/a"));
  // The same session and the same login are used, yet the first request goes out bare and only the
  // one after the 401 carries an answer.
  ASSERT_EQ(elsewhere.Requests().size(), 2u);
  EXPECT_EQ(elsewhere.Requests()[0].find("Authorization"), std::string::npos);
}

TEST_F(HttpLoginTest, SendsBasicInTheClearOnlyWhenAllowedAndNeverToAnotherOrigin) {
  const std::string basicOnly =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\nContent-Length: "
      "0\r\n\r\n";
  // Takes just one exact Authorization line and answers whatever else it gets with the 401, so a
  // welcome proves that the expected login arrived.
  KeepAliveSite site(host, 0, [&](int, int, const std::string& request) {
    if (request.find("\r\nAuthorization: Basic bWU6cHc=\r\n") == std::string::npos)
      return SiteAnswer{basicOnly};
    return SiteAnswer{OkWith("welcome")};
  });
  HttpRequest request;
  request.url = "http://" + host + ":" + std::to_string(site.port()) + "/";
  request.login = {"me", "pw"};
  std::string body;
  const Outcome kept = Fetch(request, body);
  // The outcome names the reason the login was held back instead of reporting a bare 401, and the
  // single request shows that nothing was sent in answer.
  EXPECT_EQ(kept.kind, OutcomeKind::NoSecureConnection) << kept.message;
  EXPECT_EQ(site.Requests().size(), 1u);
  request.login.basicInTheClear = true;
  ASSERT_TRUE(Fetch(request, body)) << body;
  EXPECT_EQ(body, "welcome");

  // Sends the client on to the first site. From the client's side that is a change of origin, as
  // the addresses differ.
  KeepAliveSite redirecting(other, 0, [&](int, int, const std::string&) {
    return SiteAnswer{"HTTP/1.1 302 Found\r\nLocation: " + request.url +
                      "\r\nContent-Length: 0\r\n\r\n"};
  });
  const std::size_t before = site.Requests().size();
  // The copy keeps the login and the permission to send Basic in the clear, so the change of
  // origin is the only thing left to hold the login back.
  HttpRequest redirected = request;
  redirected.url = "http://" + other + ":" + std::to_string(redirecting.port()) + "/";
  redirected.followRedirects = true;
  EXPECT_EQ(Fetch(redirected, body).replyCode, 401);
  // The redirect brings exactly one request to the site: it has no login, and its 401 is not
  // answered either.
  EXPECT_EQ(site.Requests().size(), before + 1);
  EXPECT_EQ(site.Requests().back().find("Authorization"), std::string::npos);
}

TEST_F(HttpLoginTest, LogsInToNginxWithBasicOverTls) {
  // The users file lies in a directory of its own, outside the root that nginx serves.
  test::ScratchDirectory root, scratch;
  test::WriteFile(root.path() / "private.txt", "behind a login");
  // "me" with the password "pw", as nginx's auth_basic_user_file reads it.
  test::WriteFile(scratch.path() / "users", "me:$apr1$zhSGGhc1$yvr4F8drJ73/driX.LE5C1\n");
  const TestCertificates certificates({host});
  RealServer nginx("nginx", host, 8080,
                   {"--root", root.path().string(), "--port", "8080", "--secure-port", "8443",
                    "--cert", certificates.File("chain.pem"), "--key", certificates.File("key.pem"),
                    "--basic-auth", (scratch.path() / "users").string()});
  HttpRequest request;
  request.url = "https://" + host + ":8443/private.txt";
  // The server's certificate comes from the test's own authority, which the client has to be told
  // about.
  request.tls.caFile = certificates.File("ca.pem");
  std::string body;
  // Without a login the 401 is simply the outcome, and a wrong password ends in the same way.
  EXPECT_EQ(Fetch(request, body).replyCode, 401);
  request.login = {"me", "wrong"};
  EXPECT_EQ(Fetch(request, body).replyCode, 401);
  // basicInTheClear stays unset: over TLS the login may be sent without it.
  request.login = {"me", "pw"};
  const Outcome outcome = Fetch(request, body);
  ASSERT_TRUE(outcome) << outcome.message << nginx.Log();
  EXPECT_EQ(body, "behind a login");
}

TEST_F(HttpLoginTest, LogsInToApacheWithDigestOverPlainHttp) {
  test::ScratchDirectory root, scratch;
  test::WriteFile(root.path() / "private.txt", "behind a digest");
  // htdigest's line for "me" in the realm "lab" with the password "pw": MD5 of me:lab:pw.
  test::WriteFile(scratch.path() / "digest", "me:lab:57a4ac55dc7e82e64ea047567bd0d4fd\n");
  // apache2 leaves root for its own user, which reads the site and the passwords.
  namespace fs = std::filesystem;
  // The directories need the execute right as well, since without it files inside cannot be opened
  // by name. With add the rights already there are kept.
  for (const fs::path& path : {root.path(), scratch.path()})
    fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  for (const fs::path& path : {root.path() / "private.txt", scratch.path() / "digest"})
    fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
  RealServer apache("apache2", host, 8080,
                    {"--root", root.path().string(), "--passwords",
                     (scratch.path() / "digest").string(), "--port", "8080"});
  HttpRequest request;
  request.url = "http://" + host + ":8080/private.txt";
  // The wrong password comes first, so the success that follows cannot be due to a site that lets
  // everyone in.
  request.login = {"me", "wrong"};
  std::string body;
  EXPECT_EQ(Fetch(request, body).replyCode, 401);
  // This is plain http and basicInTheClear is unset, but Digest sends a hash and not the password,
  // so the login goes through.
  request.login = {"me", "pw"};
  const Outcome outcome = Fetch(request, body);
  ASSERT_TRUE(outcome) << outcome.message << apache.Log();
  EXPECT_EQ(body, "behind a digest");
}

}  // namespace
}  // namespace telwire
