// The HTTP tab: the URL cut into host and path, and GET from typing the URL to the memo's
// lines, against a scripted peer, the real nginx, no server at all and a page too large.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "PlatformCalls.h"
#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "ScriptedPeer.h"
#include "Unit1.h"
#include "UserInput.h"
#include "telwire/widgets/Screen.h"

namespace telwire {
namespace {

using test::ScriptedPeer;
using test::TestAddress;

class HttpTab : public ::testing::Test {
 protected:
  HttpTab() { form.Show(); }

  // Types the URL into the emptied edURL and presses GET, as the user does.
  void Get(const std::string& url) {
    test::Type(form.edURL, url);
    ASSERT_EQ(form.edURL->Text(), url);
    test::Click(form.GET);
  }

  std::vector<std::string> MemoLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < form.Memo1->Lines().Count(); ++i) lines.push_back(form.Memo1->Lines()[i]);
    return lines;
  }

  test::ScriptedInteraction dialogs;
  TForm1 form{nullptr};
};

TEST_F(HttpTab, UrlIsCutAtTheSlashesAndTheFirstSlashAfterThem) {
  struct Case {
    std::string url, host, path;
  };
  const Case cases[] = {
      {"http://web.test/a/b/page.html?x=1&y=2#top", "web.test", "/a/b/page.html?x=1&y=2#top"},
      {"http://web.test", "web.test", "/"},
      {"http://web.test/", "web.test", "/"},
      {"web.test/dir/page", "web.test", "/dir/page"},
      {"web.test", "web.test", "/"},
      {"http://web.test:8080/x", "web.test:8080", "/x"},
      {"http:///first/second", "", "/second"},
      {"http:///only", "", "/"},
      {"http://", "", "/"},
      {"//h", "h", "/"},
      {"a//b/c//d", "b", "/c//d"},
      {"", "", "/"},
  };
  for (const Case& c : cases) {
    form.edURL->SetText(c.url);
    EXPECT_EQ(form.ExtractURLHost(), c.host) << c.url;
    EXPECT_EQ(form.ExtractURLPath(), c.path) << c.url;
  }
}

TEST_F(HttpTab, GetShowsHeaderAndBodyOnFourLines) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 80);
  peer.ExpectLinesUntil("")
      .Send("HTTP/1.0 200 OK\r\nServer: scripted\r\n\r\n<p>one</p>\r\n<p>two</p>\n")
      .Close();
  peer.Start();
  form.Memo1->Lines().SetText("stale");
  Get("http://" + host + "/dir/page.html?q=1");
  EXPECT_EQ(MemoLines(),
            (std::vector<std::string>{"[header]", "HTTP/1.0 200 OKServer: scripted[body]", "",
                                      "<p>one</p><p>two</p>"}));
  const std::string request = peer.Received();
  EXPECT_EQ(request.rfind("GET /dir/page.html?q=1 HTTP/1.0\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: " + host + "\r\n"), std::string::npos) << request;
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(Screen().Cursor(), crDefault);
}

TEST_F(HttpTab, GetFetchesAPageFromNginx) {
  test::ScratchDirectory site;
  const std::string page = "<html>\n<p>served</p>\r\n</html>\n";
  test::WriteFile(site.path() / "index.html", page);
  const std::string host = TestAddress();
  test::RealServer nginx("nginx", host, 80, {"--root", site.path().string()});
  Get("http://" + host + "/");
  const auto lines = MemoLines();
  ASSERT_EQ(lines.size(), 4u) << form.Memo1->Text();
  EXPECT_EQ(lines[0], "[header]");
  EXPECT_EQ(lines[1].rfind("HTTP/1.1 200 OK", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("Content-Length: " + std::to_string(page.size())), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "[body]");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "<html><p>served</p></html>");
  EXPECT_TRUE(dialogs.shown.empty());
}

// nginx over TLS on port 443 of the test's address, with certificates for that address,
// serving "<p>secure</p>".
struct SecureSite {
  test::ScratchDirectory site;
  const std::string host = TestAddress();
  const test::TestCertificates certificates{{host}};
  const test::RealServer nginx{
      "nginx", host, 443,
      test::With({"--root", site.path().string()}, certificates.ServerOptions())};

  SecureSite() { test::WriteFile(site.path() / "index.html", "<p>secure</p>\n"); }
};

// An https URL against nginx over TLS, trusting the test's CA through SSL_CERT_FILE as the lab
// does: the page as over plain HTTP; a certificate the store does not trust, in the error box.
TEST_F(HttpTab, AnHttpsUrlIsFetchedVerifiedAndAFailureShowsWhy) {
  const SecureSite secure;
  const std::string& host = secure.host;
  const test::TestCertificates& certificates = secure.certificates;
  ::setenv("SSL_CERT_FILE", certificates.File("ca.pem").c_str(), 1);
  Get("https://" + host + "/");
  const auto lines = MemoLines();
  ASSERT_EQ(lines.size(), 4u) << form.Memo1->Text();
  EXPECT_EQ(lines[1].rfind("HTTP/1.1 200 OK", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3], "<p>secure</p>");
  EXPECT_TRUE(dialogs.shown.empty());

  ::setenv("SSL_CERT_FILE", certificates.File("other-ca.pem").c_str(), 1);
  form.Memo1->Lines().SetText("kept");
  Get("https://" + host + "/");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(dialogs.Errors(),
            std::vector<std::string>{
                "The server's certificate was refused: self-signed certificate in certificate "
                "chain."});
  EXPECT_EQ(form.Memo1->Text(), "kept");
  EXPECT_EQ(Screen().Cursor(), crDefault);
}

// "https:///" names no host: the page would come from this machine, and no certificate could
// be checked against a name. A server there presenting a trusted certificate for another name
// is refused in the error box, the memo as it was.
std::string thisMachine;
TEST_F(HttpTab, AnHttpsUrlWithoutAHostIsRefusedWhateverTheCertificate) {
  const std::string host = TestAddress();
  const test::TestCertificates certificates({host});
  test::RealServer peer(
      "tlspeer", host, 443,
      {"--port", "443", "--mode", "page", "--cert", certificates.File("other-example.pem"), "--key",
       certificates.File("key.pem")});
  // The empty host is this machine, whose host name the layer asks the platform for.
  thisMachine = host;
  Platform().gethostname = [](char* name, std::size_t length) {
    if (thisMachine.size() >= length) return -1;
    std::copy(thisMachine.c_str(), thisMachine.c_str() + thisMachine.size() + 1, name);
    return 0;
  };
  ::setenv("SSL_CERT_FILE", certificates.File("ca.pem").c_str(), 1);
  form.Memo1->Lines().SetText("kept");
  Get("https:///");
  ::unsetenv("SSL_CERT_FILE");
  Platform().gethostname = RealPlatform().gethostname;
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"No host name to verify the server's "
                                                       "certificate against."});
  EXPECT_EQ(form.Memo1->Text(), "kept");
}

// Nothing listens on port 80 here: a URL fetched in the clear would show the empty result.
TEST_F(HttpTab, TheSchemeInAnyCaseAndBehindABlankGoesOverTls) {
  const SecureSite secure;
  ::setenv("SSL_CERT_FILE", secure.certificates.File("ca.pem").c_str(), 1);
  for (const char* scheme : {"HTTPS://", "Https://", " https://", "  HTTPS://"}) {
    form.Memo1->Lines().SetText("stale");
    Get(scheme + secure.host + "/");
    EXPECT_EQ(MemoLines().back(), "<p>secure</p>") << "[" << scheme << "]";
  }
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(HttpTab, AUrlReachingNoServerShowsTheEmptyResultAndNoErrorBox) {
  // An empty host is this machine itself, where another test's server may be listening, so
  // only an address of this test's own stands for "no server".
  const std::string host = TestAddress();  // nothing listens there
  for (const std::string& url : {"http://" + host + "/", "http://" + host + ":80/page"}) {
    form.Memo1->Lines().SetText("stale");
    Get(url);
    EXPECT_EQ(form.Memo1->Text(), "[header]\r\n[body]\r\n\r\n") << url;
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"[header]", "[body]", ""})) << url;
  }
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(Screen().Cursor(), crDefault);
}

TEST_F(HttpTab, APageBeyondTheMemoCapacityIsRefusedInTheErrorBox) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 80);
  peer.ExpectLinesUntil("")
      .Send("HTTP/1.0 200 OK\r\n\r\n" + std::string(kMemoCapacity, 'x'))
      .Close();
  peer.Start();
  form.Memo1->Lines().SetText("kept");
  Get("http://" + host + "/big");
  ASSERT_EQ(dialogs.Errors(), std::vector<std::string>{"Text exceeds memo capacity."});
  EXPECT_EQ(dialogs.shown[0].cursor, crDefault) << "the hourglass goes before the box";
  EXPECT_FALSE(dialogs.shown[0].overrideCursor);
  EXPECT_EQ(form.Memo1->Text(), "kept");
  peer.Received();
}

}  // namespace
}  // namespace telwire
