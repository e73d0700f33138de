// The cookie jar: which Set-Cookie fields it takes and for which URLs it sends them (domain,
// path, Secure, expiry, public suffixes), the order of the Cookie field, its caps, the Netscape
// cookie file, and cookies carried across the redirects of a transfer and a session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KeepAliveSite.h"
#include "PrivateResolver.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/CookieJar.h"
#include "telwire/HttpSession.h"
#include "telwire/HttpTransfer.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using Clock = CookieJar::Clock;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01

Url UrlOf(const std::string& text) {
  Url url;
  EXPECT_TRUE(ParseUrl(text, url)) << text;
  return url;
}

// A public suffix list of a few rules of each kind.
class SuffixFile {
 public:
  SuffixFile() {
    std::ofstream(path())
        << "// a comment\ncom\nco.uk\n*.ck\n!www.ck\n\ngithub.io\n公司.cn\n*.aéroport.ci\n";
  }
  std::string path() const { return (scratch_.path() / "suffixes.dat").string(); }

 private:
  test::ScratchDirectory scratch_;
};

CookieJarLimits WithSuffixes(const std::string& path) {
  CookieJarLimits limits;
  limits.publicSuffixList = path;
  return limits;
}

TEST(CookieJar, SendsEachCookieOnlyWhereItsDomainPathAndSecureLetIt) {
  const SuffixFile suffixes;
  struct Row {
    std::string from, setCookie, to, sent;
  };
  const std::vector<Row> rows = {
      // Host-only without Domain: that host alone.
      {"http://www.example.com/", "a=1", "http://www.example.com/x", "a=1"},
      {"http://www.example.com/", "a=1", "http://sub.www.example.com/", ""},
      {"http://www.example.com/", "a=1", "http://example.com/", ""},
      {"http://www.example.com:8080/", "a=1", "http://www.example.com:9090/", "a=1"},
      // Domain: the domain and every host under it, never a name that merely ends alike.
      {"http://www.example.com/", "a=1; Domain=example.com", "http://api.example.com/", "a=1"},
      {"http://www.example.com/", "a=1; Domain=.EXAMPLE.com", "http://example.com/", "a=1"},
      {"http://www.example.com/", "a=1; Domain=example.com", "http://badexample.com/", ""},
      {"http://www.example.com/", "a=1; Domain=other.com", "http://other.com/", ""},
      {"http://www.example.com/", "a=1; Domain=other.com", "http://www.example.com/", ""},
      {"http://www.example.com/", "a=1; Domain=www.example.com", "http://x.www.example.com/",
       "a=1"},
      {"http://www.example.com/", "a=1; Domain=", "http://api.example.com/", ""},
      // Public suffixes: no domain cookie for one; the host that is one may still get its own.
      {"http://www.example.com/", "a=1; Domain=com", "http://other.com/", ""},
      {"http://www.example.com/", "a=1; Domain=com", "http://www.example.com/", ""},
      {"http://shop.example.co.uk/", "a=1; Domain=co.uk", "http://shop.example.co.uk/", ""},
      {"http://shop.example.co.uk/", "a=1; Domain=example.co.uk", "http://example.co.uk/", "a=1"},
      {"http://a.b.ck/", "a=1; Domain=b.ck", "http://c.b.ck/", ""},
      {"http://x.www.ck/", "a=1; Domain=www.ck", "http://y.www.ck/", "a=1"},
      {"http://me.github.io/", "a=1; Domain=github.io", "http://you.github.io/", ""},
      {"http://b.ck/", "a=1; Domain=b.ck", "http://b.ck/", "a=1"},
      {"http://b.ck/", "a=1; Domain=b.ck", "http://c.b.ck/", ""},
      // The list's rules in Unicode hold for the names URLs carry.
      {"http://a.xn--55qx5d.cn/", "a=1; Domain=xn--55qx5d.cn", "http://b.xn--55qx5d.cn/", ""},
      {"http://a.xn--55qx5d.cn/", "a=1; Domain=a.xn--55qx5d.cn", "http://b.a.xn--55qx5d.cn/",
       "a=1"},
      {"http://x.y.xn--aroport-bya.ci/", "a=1; Domain=y.xn--aroport-bya.ci",
       "http://z.y.xn--aroport-bya.ci/", ""},
      // An address is matched only by itself.
      {"http://127.0.0.5/", "a=1", "http://127.0.0.5/", "a=1"},
      {"http://127.0.0.5/", "a=1; Domain=0.0.5", "http://127.0.0.5/", ""},
      {"http://[::1]/", "a=1", "http://[::1]:81/", "a=1"},
      // Path: the request's folder unless Path gives one starting with "/".
      {"http://h.com/docs/page", "a=1", "http://h.com/docs", "a=1"},
      {"http://h.com/docs/page", "a=1", "http://h.com/docs/deeper/x", "a=1"},
      {"http://h.com/docs/page", "a=1", "http://h.com/docsx", ""},
      {"http://h.com/docs/page", "a=1", "http://h.com/", ""},
      {"http://h.com/docs/page", "a=1; Path=relative", "http://h.com/docs/y", "a=1"},
      {"http://h.com/docs/page", "a=1; Path=relative", "http://h.com/", ""},
      {"http://h.com/", "a=1; Path=/p/", "http://h.com/p/x", "a=1"},
      {"http://h.com/", "a=1; Path=/p/", "http://h.com/p", ""},
      {"http://h.com/page", "a=1", "http://h.com/?q=1", "a=1"},
      // Secure: over https only, and never set from plain http.
      {"https://h.com/", "a=1; Secure", "https://h.com/", "a=1"},
      {"https://h.com/", "a=1; Secure", "http://h.com/", ""},
      {"http://h.com/", "a=1; Secure", "https://h.com/", ""},
      {"http://h.com/", "a=1; HttpOnly; SameSite=Strict", "http://h.com/", "a=1"},
      // The name and value without the whitespace around them; the value as it stands.
      {"http://h.com/", "  a =  \"q v\" ; Path=/", "http://h.com/", "a=\"q v\""},
      {"http://h.com/", "a=", "http://h.com/", "a="},
      {"http://h.com/", "a=b=c", "http://h.com/", "a=b=c"},
      // No name, no "=", or a control character: refused whole.
      {"http://h.com/", "novalue", "http://h.com/", ""},
      {"http://h.com/", "=v", "http://h.com/", ""},
      {"http://h.com/", "a=1\r\nX-Injected: yes", "http://h.com/", ""},
      {"http://h.com/", "a=1\nX: y", "http://h.com/", ""},
      {"http://h.com/", std::string("a=1\0b", 5), "http://h.com/", ""},
      {"http://h.com/", "a=\x7f", "http://h.com/", ""},
      {"http://h.com/", "a\tb=1", "http://h.com/", ""},
  };
  for (const Row& row : rows) {
    CookieJar jar(WithSuffixes(suffixes.path()));
    jar.Store(UrlOf(row.from), row.setCookie, kNow);
    EXPECT_EQ(jar.CookieFieldFor(UrlOf(row.to), kNow), row.sent)
        << "Set-Cookie: " << row.setCookie << " from " << row.from << ", to " << row.to;
  }
}

TEST(CookieJar, KeepsACookieUntilItsExpiryWithMaxAgeBeforeExpires) {
  const Url site = UrlOf("http://h.com/");
  struct Row {
    std::string attributes;
    bool kept;
    Clock::duration lasts;  // with kept: how long it is sent for (0: a session cookie)
  };
  const std::vector<Row> rows = {
      {"", true, {}},
      {"; Max-Age=60", true, 60s},
      {"; Max-Age=0", false, {}},
      {"; Max-Age=-5", false, {}},
      {"; Max-Age=1e3", true, {}},  // not a number: ignored
      {"; Max-Age=99999999999999999999999", true,
       Clock::time_point(std::chrono::seconds(7258118400)) - kNow},
      {"; Expires=Thu, 01 Jan 1970 00:00:01 GMT", false, {}},
      {"; Expires=Fri, 02 Jan 2026 00:00:00 GMT", true, 24h},
      {"; Expires=Friday, 02-Jan-26 00:00:00 GMT", true, 24h},
      {"; Expires=Fri Jan  2 00:00:00 2026", true, 24h},
      {"; Expires=2 jan 2026 00:00:00", true, 24h},
      {"; Expires=Fri, 02 Jan 1600 00:00:00 GMT", true, {}},  // before 1601: no date
      {"; Expires=Fri, 32 Jan 2026 00:00:00 GMT", true, {}},
      {"; Expires=Fri, 02 Jan 2026 24:00:00 GMT", true, {}},
      {"; Expires=tomorrow", true, {}},
      // Max-Age prevails over Expires, wherever each stands.
      {"; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60", true, 60s},
      {"; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:01 GMT", true, 60s},
      {"; Expires=Fri, 02 Jan 2026 00:00:00 GMT; Max-Age=0", false, {}},
      // The last of a name prevails.
      {"; Max-Age=0; Max-Age=60", true, 60s},
  };
  for (const Row& row : rows) {
    CookieJar jar;
    EXPECT_EQ(jar.Store(site, "a=1" + row.attributes, kNow), row.kept) << row.attributes;
    const std::vector<Cookie> cookies = jar.Cookies(kNow);
    ASSERT_EQ(cookies.size(), row.kept ? 1u : 0u) << row.attributes;
    if (!row.kept) continue;
    EXPECT_EQ(cookies[0].persistent, row.lasts != Clock::duration{}) << row.attributes;
    if (!cookies[0].persistent) continue;
    EXPECT_EQ(cookies[0].expires, kNow + row.lasts) << row.attributes;
    EXPECT_EQ(jar.CookieFieldFor(site, kNow + row.lasts - 1s), "a=1") << row.attributes;
    EXPECT_EQ(jar.CookieFieldFor(site, kNow + row.lasts), "") << row.attributes;
  }
}

TEST(CookieJar, ReplacesOrDeletesTheCookieOfTheSameNameDomainAndPath) {
  CookieJar jar;
  const Url site = UrlOf("http://www.h.com/a/b");
  ASSERT_TRUE(jar.Store(site, "first=1; Path=/", kNow));
  ASSERT_TRUE(jar.Store(site, "second=2; Path=/", kNow));
  ASSERT_TRUE(jar.Store(site, "deep=3; Path=/a", kNow));
  ASSERT_TRUE(jar.Store(site, "deeper=4; Path=/a/b", kNow));
  // Longer paths first; of the same length, the first stored first, a replacement keeping
  // its place.
  ASSERT_TRUE(jar.Store(site, "first=one; Path=/; HttpOnly", kNow));
  EXPECT_EQ(jar.CookieFieldFor(site, kNow), "deeper=4; deep=3; first=one; second=2");
  // Another path or domain is another cookie.
  ASSERT_TRUE(jar.Store(site, "first=elsewhere; Path=/a", kNow));
  EXPECT_EQ(jar.CookieFieldFor(site, kNow),
            "deeper=4; deep=3; first=elsewhere; first=one; "
            "second=2");
  // An expiry in the past deletes it and stores nothing.
  EXPECT_FALSE(jar.Store(site, "first=; Path=/; Max-Age=0", kNow));
  EXPECT_FALSE(jar.Store(site, "deep=; Path=/a; Expires=Thu, 01 Jan 1970 00:00:01 GMT", kNow));
  EXPECT_EQ(jar.CookieFieldFor(site, kNow), "deeper=4; first=elsewhere; second=2");
  // A refused cookie leaves the one it would have replaced.
  EXPECT_FALSE(jar.Store(site, "second=2\r\nX: y; Path=/", kNow));
  EXPECT_EQ(jar.CookieFieldFor(UrlOf("http://www.h.com/"), kNow), "second=2");
}

TEST(CookieJar, DropsTheCookieUsedLeastLatelyPastItsCaps) {
  CookieJarLimits limits;
  limits.perDomain = 3;
  limits.total = 5;
  limits.cookieSize = 10;
  CookieJar jar(limits);
  const Url a = UrlOf("http://a.com/"), b = UrlOf("http://b.com/");
  const auto names = [&] {
    std::string all;
    for (const Cookie& cookie : jar.Cookies(kNow)) all += cookie.name + " ";
    return all;
  };
  for (const char* cookie : {"a1=1; Path=/1", "a2=2; Path=/2", "a3=3; Path=/3"})
    ASSERT_TRUE(jar.Store(a, cookie, kNow));
  // Sending a1 leaves a2 the one used least lately.
  EXPECT_EQ(jar.CookieFieldFor(UrlOf("http://a.com/1"), kNow), "a1=1");
  ASSERT_TRUE(jar.Store(a, "a4=4", kNow));
  EXPECT_EQ(names(), "a1 a3 a4 ");
  for (const char* cookie : {"b1=1", "b2=2", "b3=3"}) ASSERT_TRUE(jar.Store(b, cookie, kNow));
  EXPECT_EQ(names(), "a1 a4 b1 b2 b3 ") << "a3 was used least lately";
  // Name and value together at most 10 bytes.
  EXPECT_TRUE(jar.Store(b, "n=123456789", kNow));
  EXPECT_FALSE(jar.Store(b, "n=1234567890", kNow));
  EXPECT_FALSE(jar.Store(b, "a=1; Path=/" + std::string(9000, 'p'), kNow));
}

TEST(CookieJar, TakesDomainCookiesAsHostOnlyWithoutASuffixList) {
  CookieJar jar(WithSuffixes("/nonexistent/public_suffix_list.dat"));
  EXPECT_TRUE(jar.Store(UrlOf("http://www.example.com/"), "a=1; Domain=example.com", kNow));
  EXPECT_FALSE(jar.Store(UrlOf("http://www.example.com/"), "b=1; Domain=other.com", kNow));
  EXPECT_EQ(jar.CookieFieldFor(UrlOf("http://www.example.com/"), kNow), "a=1");
  EXPECT_EQ(jar.CookieFieldFor(UrlOf("http://api.example.com/"), kNow), "");
  // And a domain line of a cookie file stays what it says.
  std::size_t count = 0;
  ASSERT_TRUE(jar.ReadNetscape(".site.com\tTRUE\t/\tFALSE\t0\tc\t3\n", count, kNow));
  EXPECT_EQ(jar.CookieFieldFor(UrlOf("http://x.site.com/"), kNow), "c=3");
}

TEST(CookieJar, KnowsTheSystemsPublicSuffixes) {
  const std::string list = CookieJarLimits{}.publicSuffixList;
  if (!std::filesystem::exists(list)) GTEST_SKIP() << list << " is not installed";
  CookieJar jar;
  for (const auto& [host, domain] :
       std::vector<std::pair<std::string, std::string>>{{"www.example.co.uk", "co.uk"},
                                                        {"x.github.io", "github.io"},
                                                        {"a.b.com", "com"},
                                                        {"a.xn--55qx5d.cn", "xn--55qx5d.cn"}})
    EXPECT_FALSE(jar.Store(UrlOf("http://" + host + "/"), "a=1; Domain=" + domain, kNow)) << domain;
  EXPECT_TRUE(jar.Store(UrlOf("http://www.example.co.uk/"), "a=1; Domain=example.co.uk", kNow));
  EXPECT_EQ(jar.CookieFieldFor(UrlOf("http://shop.example.co.uk/"), kNow), "a=1");
}

TEST(CookieJar, WritesTheNetscapeFileAndReadsItBack) {
  const SuffixFile suffixes;
  CookieJar jar(WithSuffixes(suffixes.path()));
  ASSERT_TRUE(jar.Store(UrlOf("https://www.site.com/a/b"), "host=1", kNow));
  ASSERT_TRUE(jar.Store(UrlOf("https://www.site.com/"),
                        "dom=2; Domain=site.com; Path=/; Secure; HttpOnly; Max-Age=3600", kNow));
  ASSERT_TRUE(jar.Store(UrlOf("http://127.0.0.1/"), "ip=; Path=/", kNow));
  const std::string text = jar.NetscapeText(kNow);
  EXPECT_EQ(text.substr(text.find("\n\n") + 2),
            "www.site.com\tFALSE\t/a\tFALSE\t0\thost\t1\n"
            "#HttpOnly_.site.com\tTRUE\t/\tTRUE\t1767229200\tdom\t2\n"
            "127.0.0.1\tFALSE\t/\tFALSE\t0\tip\t\n");
  CookieJar back(WithSuffixes(suffixes.path()));
  std::size_t count = 0;
  ASSERT_TRUE(back.ReadNetscape(text, count, kNow));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(back.NetscapeText(kNow), text);
  EXPECT_EQ(back.CookieFieldFor(UrlOf("https://x.site.com/"), kNow), "dom=2");
  EXPECT_EQ(back.CookieFieldFor(UrlOf("https://www.site.com/a/c"), kNow), "host=1; dom=2");
  EXPECT_EQ(back.CookieFieldFor(UrlOf("http://www.site.com/a"), kNow), "host=1");
  // A new session keeps the cookies that have an expiry.
  back.DropSessionCookies();
  EXPECT_EQ(back.CookieFieldFor(UrlOf("https://www.site.com/a"), kNow), "dom=2");
}

// A file as curl writes it and people edit it, written here by hand.
TEST(CookieJar, ReadsTheNetscapeFileAsCurlDoes) {
  const SuffixFile suffixes;
  CookieJar jar(WithSuffixes(suffixes.path()));
  const std::string file =
      "# Netscape HTTP Cookie File\n"
      "# a comment\n"
      "\n"
      ".example.com\tTRUE\t/\tFALSE\t0\tsession\tyes\n"
      "#HttpOnly_www.example.com\tFALSE\t/\tTRUE\t1893456000\tsecret\ts3\r\n"
      "www.example.com\tFALSE\t/app\tFALSE\t1893456000\tempty\n"  // six fields: no value
      "www.example.com\tFALSE\t/\tFALSE\t1000\told\tgone\n"       // expired
      ".com\tTRUE\t/\tFALSE\t0\tsuffix\tno\n"                     // a public suffix's
      "www.example.com\tFALSE\t/\tFALSE\tsoon\tbad\tdate\n"       // no number
      "www.example.com FALSE / FALSE 0 spaces no\n"               // not tabs
      "www.example.com\tFALSE\tnoslash\tFALSE\t0\tpath\tno\n"     // not a path
      "..dots.example.com\tFALSE\t/\tFALSE\t0\tdots\tno\n"        // no host
      ".#HttpOnly_x\tFALSE\t/\tFALSE\t0\thash\tno\n"              // nor this
      "www.example.com\tFALSE\t/\tFALSE\t0\tlast\tone";           // no line end
  std::size_t count = 0;
  ASSERT_TRUE(jar.ReadNetscape(file, count, kNow));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(jar.CookieFieldFor(UrlOf("https://www.example.com/app/x"), kNow),
            "empty=; session=yes; secret=s3; last=one");
  EXPECT_EQ(jar.CookieFieldFor(UrlOf("http://api.example.com/"), kNow), "session=yes");
  const std::vector<Cookie> cookies = jar.Cookies(kNow);
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_TRUE(cookies[1].httpOnly && cookies[1].secure && cookies[1].persistent);
  EXPECT_EQ(cookies[1].expires, Clock::time_point(std::chrono::seconds(1893456000)));
  EXPECT_FALSE(cookies[0].persistent || cookies[0].hostOnly);
  EXPECT_FALSE(jar.ReadNetscape(std::string("a\tb\0", 4), count, kNow));
}

// Cookies across the redirects of one transfer, chosen for each hop's URL and taken from each
// hop's answer, then kept by a session for its later requests: www.site.test leads to
// api.site.test, which leads to other.test.
TEST(CookieJar, FollowsRedirectsByTheirOwnRules) {
  const std::string why = test::PrivateResolver::WhyUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  SocketTimeLimits().wait = 2s;
  const std::string www = test::TestAddress(0), api = test::TestAddress(1),
                    other = test::TestAddress(2);
  const test::PrivateResolver resolver(
      {www + " www.site.test", api + " api.site.test", other + " other.test"},
      test::FirstFamily::IPv4);
  test::KeepAliveSite end(other, 0, [](int, int, const std::string&) {
    return test::SiteAnswer{test::OkWith("done", "Set-Cookie: far=5\r\n")};
  });
  const std::string endUrl = "http://other.test:" + std::to_string(end.port()) + "/end";
  test::KeepAliveSite middle(api, 0, [&](int, int, const std::string& received) {
    if (received.rfind("GET /data ", 0) != 0) return test::SiteAnswer{test::OkWith("api")};
    return test::SiteAnswer{"HTTP/1.1 302 Found\r\nLocation: " + endUrl +
                            "\r\nSet-Cookie: api=4; Path=/\r\nContent-Length: 0\r\n\r\n"};
  });
  const std::string middleUrl = "http://api.site.test:" + std::to_string(middle.port());
  test::KeepAliveSite start(www, 0, [&](int, int, const std::string& received) {
    if (received.rfind("GET /login ", 0) != 0) return test::SiteAnswer{test::OkWith("www")};
    return test::SiteAnswer{"HTTP/1.1 302 Found\r\nLocation: " + middleUrl +
                            "/data\r\n"
                            "Set-Cookie: sid=1; Domain=site.test; Path=/\r\n"
                            "Set-Cookie: local=2\r\n"
                            "Set-Cookie: deep=3; Domain=site.test; Path=/other\r\n"
                            "Content-Length: 0\r\n\r\n"};
  });
  const std::string startUrl = "http://www.site.test:" + std::to_string(start.port());
  const SuffixFile suffixes;
  const auto jar = std::make_shared<CookieJar>(WithSuffixes(suffixes.path()));
  HttpRequest request;
  request.url = startUrl + "/login";
  request.followRedirects = true;
  request.cookies = jar;
  request.fields = {{"Cookie", "mine=0"}};
  HttpResponse response;
  std::string body;
  const Outcome outcome = TransferPage(request, response, [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  ASSERT_TRUE(outcome) << outcome.message;
  EXPECT_EQ(body, "done");
  EXPECT_EQ(response.redirects, 2);

  // The session's jar, for requests that carry none.
  HttpSession session;
  session.UseCookies(jar);
  for (const std::string& url : {startUrl + "/again", middleUrl + "/x", endUrl}) {
    HttpRequest later;
    later.url = url;
    later.fields = {{"Cookie", "mine=0"}};
    ASSERT_TRUE(session.Transfer(later, response, {})) << url;
  }
  SocketTimeLimits() = TimeLimits{};

  const auto cookieLines = [](const std::vector<std::string>& requests) {
    std::vector<std::string> lines;
    for (const std::string& request : requests) {
      std::string line = "(none)";
      if (const std::size_t at = request.find("\r\nCookie: "); at != std::string::npos)
        line = request.substr(at + 10, request.find("\r\n", at + 2) - at - 10);
      lines.push_back(line);
    }
    return lines;
  };
  using Lines = std::vector<std::string>;
  // www's domain cookie goes to api, its host-only one and the one of another path not; the
  // caller's field only to the origin it was given for, after the jar's in the same line.
  EXPECT_EQ(cookieLines(start.Requests()), (Lines{"mine=0", "sid=1; local=2; mine=0"}));
  EXPECT_EQ(cookieLines(middle.Requests()), (Lines{"sid=1", "sid=1; api=4; mine=0"}));
  EXPECT_EQ(cookieLines(end.Requests()), (Lines{"(none)", "far=5; mine=0"}));
}

}  // namespace
}  // namespace telwire
