#include <gtest/gtest.h>

#include "telwire/Url.h"

namespace telwire {
namespace {

struct Read {
  std::string text;
  std::string scheme, user, password, host;
  HostKind kind;
  int port;  // 0 for none
  std::string path, query;
};

TEST(ParseUrl, TakesEachComponentApart) {
  const Read cases[] = {
      {"http://example.org", "http", "", "", "example.org", HostKind::Name, 0, "", ""},
      {"HTTP://Example.ORG/A/b", "http", "", "", "example.org", HostKind::Name, 0, "/A/b", ""},
      {"https://127.0.0.1:8443/x?y=1&z", "https", "", "", "127.0.0.1", HostKind::IPv4, 8443, "/x",
       "y=1&z"},
      {"http://[::1]:8080/", "http", "", "", "::1", HostKind::IPv6, 8080, "/", ""},
      {"http://[2001:db8::7]", "http", "", "", "2001:db8::7", HostKind::IPv6, 0, "", ""},
      {"ftp://us%40er:p%3Ass:w@host/f.txt", "ftp", "us@er", "p:ss:w", "host", HostKind::Name, 0,
       "/f.txt", ""},
      {"ftp://anonymous@host", "ftp", "anonymous", "", "host", HostKind::Name, 0, "", ""},
      {"http://h:/p", "http", "", "", "h", HostKind::Name, 0, "/p", ""},
      {"http://h?q#f", "http", "", "", "h", HostKind::Name, 0, "", "q"},
      {"http://h/a%20b?c%2Fd", "http", "", "", "h", HostKind::Name, 0, "/a%20b", "c%2Fd"},
      {"http://%6Cocal%68ost/", "http", "", "", "localhost", HostKind::Name, 0, "/", ""},
      {"http://0.0.0.255/", "http", "", "", "0.0.0.255", HostKind::IPv4, 0, "/", ""},
      {"http://1.2.3.4.example/", "http", "", "", "1.2.3.4.example", HostKind::Name, 0, "/", ""},
      {"http://h:065535", "http", "", "", "h", HostKind::Name, 65535, "", ""},
  };
  for (const Read& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    const Outcome outcome = ParseUrl(c.text, url);
    ASSERT_TRUE(outcome) << outcome.message;
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.hostKind, c.kind);
    EXPECT_EQ(url.port.value_or(0), c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
  }
}

TEST(ParseUrl, RefusesWhatCouldReachAnotherHostOrAddALine) {
  const std::string longName = std::string(250, 'a') + ".org";  // 254 characters
  const std::string cases[] = {
      "example.org/",              // no scheme
      "http:/example.org/",        // no authority
      "1http://h/",                // a scheme starts with a letter
      "http://",                   // no host
      "http://user@/",             // no host after the user info
      "http://127.1/",             // fewer than four parts
      "http://0x7f.0.0.1/",        // hexadecimal
      "http://0x7f000001/",        // one hexadecimal number
      "http://2130706433/",        // one decimal number
      "http://010.0.0.1/",         // a leading zero reads as octal
      "http://127.0.0.256/",       // a part over 255
      "http://127.0.0.1./",        // the resolver's reading again
      "http://host.123/",          // a name ending in a number
      "http://[::1/",              // an unclosed bracket
      "http://[127.0.0.1]/",       // no IPv6 address within
      "http://[fe80::1%25eth0]/",  // a zone
      "http://[v1.x]/",            // a future form
      "http://[::1]x/",            // after the bracket
      "http://::1/",               // IPv6 without brackets
      "http://h:0/",               // port 0
      "http://h:65536/",           // past the port range
      "http://h:8a/",              // not digits
      "http://h:99999999999999999999/",
      "http://h/a%0D%0AHost:x",  // an escaped line break in the path
      "http://h/?%00",           // an escaped NUL in the query
      "http://h%0A/",            // an escaped LF in the host
      "http://u%0D@h/",          // an escaped CR in the user info
      "http://h/a\r\nb",         // a raw line break
      std::string("http://h/a\0b", 12),
      "http://h/a b",       // a space
      "http://h/%4",        // a cut escape
      "http://h/%zz",       // not hexadecimal
      "http://a@b@c/",      // "@" in the user info
      "http://h\xC3\xA9/",  // a raw byte over 127
      "http://" + longName + "/",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Url url;
    const Outcome outcome = ParseUrl(text, url);
    EXPECT_EQ(outcome.kind, OutcomeKind::BadInput);
    EXPECT_FALSE(outcome.message.empty());
  }
  Url url;
  EXPECT_TRUE(ParseUrl("http://" + longName.substr(1) + "./", url));  // 253 and the final dot
}

TEST(ResolveReference, FollowsTheExamplesOfTheStandard) {
  // RFC 3986 5.4.1 and 5.4.2, on its own base.
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},  // refused below: no authority
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"https://other:8443/x", "https://other:8443/x"},
  };
  Url base;
  ASSERT_TRUE(ParseUrl("http://a/b/c/d;p?q", base));
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    Url target;
    const Outcome outcome = ResolveReference(base, reference, target);
    if (reference == "g:h") {
      EXPECT_EQ(outcome.kind, OutcomeKind::BadInput);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.message;
    EXPECT_EQ(UrlText(target), expected);
  }
}

TEST(ResolveReference, KeepsTheBasesPortAndUserInfoAndRefusesALineBreak) {
  Url base, target;
  ASSERT_TRUE(ParseUrl("http://us%40r:pw@[::1]:8080/dir/page", base));
  ASSERT_TRUE(ResolveReference(base, "next?x", target));
  EXPECT_EQ(UrlText(target), "http://us%40r:pw@[::1]:8080/dir/next?x");
  EXPECT_EQ(target.user, "us@r");
  EXPECT_EQ(ResolveReference(base, "/a%0d%0aSet-Cookie:x", target).kind, OutcomeKind::BadInput);
  EXPECT_EQ(ResolveReference(base, "//127.1/", target).kind, OutcomeKind::BadInput);
}

TEST(ServerAddressOf, GivesEachSchemesUsualPortUnlessOneIsWritten) {
  const struct {
    std::string text;
    Port port;
    Security security;
  } cases[] = {
      {"http://h/", 80, Security::Plain},        {"https://h/", 443, Security::Implicit},
      {"ftp://h/", 21, Security::Plain},         {"ftps://h/", 21, Security::Upgrade},
      {"smtp://h", 25, Security::Plain},         {"smtps://h", 465, Security::Implicit},
      {"pop3://h", 110, Security::Plain},        {"pop3s://h", 995, Security::Implicit},
      {"http://h:8080/", 8080, Security::Plain}, {"HTTPS://h:1/", 1, Security::Implicit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    ServerAddress address;
    ASSERT_TRUE(ParseUrl(c.text, url));
    ASSERT_TRUE(ServerAddressOf(url, address));
    EXPECT_EQ(address.host, "h");
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.security, c.security);
  }
  Url url;
  ServerAddress address;
  ASSERT_TRUE(ParseUrl("gopher://h/", url));
  EXPECT_EQ(ServerAddressOf(url, address).kind, OutcomeKind::BadInput);
}

}  // namespace
}  // namespace telwire
