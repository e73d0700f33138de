// The window over IPv6: the HTTP tab with a bracketed IPv6 literal in its URL, and every tab
// reaching servers that listen as the lab's do (127.0.0.1 and ::1) by "localhost", whichever
// of the two the resolver gives first. The servers' ports are fixed and ::1 is the one IPv6
// loopback address, so these tests hold the lab's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PrivateResolver.h"
#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "Unit1.h"
#include "UserInput.h"

namespace telwire {
namespace {

using test::Click;
using test::FirstFamily;
using test::ReadFile;
using test::RealServer;
using test::ScratchDirectory;
using test::WriteFile;

// GoogleTest builds a new fixture for each test, so every test starts with a freshly shown form.
// The members are destroyed in reverse order, so dialogs outlives the form that may still use it.
class WindowOverIPv6 : public ::testing::Test {
 protected:
  WindowOverIPv6() { form.Show(); }

  // ASSERT_EQ returns from this helper only, which is why it must be void. After a mismatch the
  // calling test runs on with the failure recorded.
  void Type(TEdit* edit, const std::string& text) {
    test::Type(edit, text);
    ASSERT_EQ(edit->Text(), text);
  }

  std::vector<std::string> MemoLines(TMemo* memo) {
    std::vector<std::string> lines;
    for (int i = 0; i < memo->Lines().Count(); ++i) lines.push_back(memo->Lines()[i]);
    return lines;
  }

  test::ScriptedInteraction dialogs;
  TForm1 form{nullptr};
};

// nginx answers 400 to a Host line naming ::1 without its brackets.
TEST_F(WindowOverIPv6, TheHttpTabFetchesABracketedIPv6Url) {
  ScratchDirectory site;
  WriteFile(site.path() / "index.html", "<p>over IPv6</p>\n");
  RealServer nginx("nginx", "::1", 80, {"--root", site.path().string()});
  Type(form.edURL, "http://[::1]/");
  Click(form.GET);
  const auto lines = MemoLines(form.Memo1);
  // Guards the indexing below. The four lines are "[header]", the header run together with
  // "[body]", a blank line and the page.
  ASSERT_EQ(lines.size(), 4u) << form.Memo1->Text();
  EXPECT_EQ(lines[1].rfind("HTTP/1.1 200 OK", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3], "<p>over IPv6</p>");
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(WindowOverIPv6, EveryTabReachesTheLabsServersByLocalhostWhicheverAddressComesFirst) {
  // An empty string means the private resolver can be used; any other text becomes the reason for
  // the skip.
  const std::string why = test::PrivateResolver::WhyUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string lab = "127.0.0.1,::1";
  ScratchDirectory site, home, messages, local;
  WriteFile(site.path() / "index.html", "<p>lab page</p>\n");
  const std::string message = "Subject: one\r\n\r\nfirst message\r\n";
  WriteFile(messages.path() / "1", message);
  const std::string upload = (local.path() / "up.bin").string();
  // The blank after \x1A also ends the hex escape: a hex digit there, such as the b of "bytes",
  // would be read as part of the number.
  WriteFile(upload, "uploaded \r\n\x1A bytes");
  RealServer nginx("nginx", lab, 80, {"--root", site.path().string()});
  RealServer aiosmtpd("smtp", lab, 25);
  RealServer ftp("ftp", lab, 21,
                 {"--home", home.path().string(), "--user", "telwire", "--password", "secret"});
  // Stays null where users cannot be switched. The loop then leaves out the POP3 part and still
  // checks the other tabs.
  std::unique_ptr<RealServer> dovecot;
  if (test::CanSwitchUsers())
    dovecot = std::make_unique<RealServer>(
        "pop3", lab, 110,
        std::vector<std::string>{"--user", "demo", "--password", "secret", "--messages",
                                 messages.path().string()});

  // IPv6 has to come first, because the access log checks after the loop depend on this order.
  for (const FirstFamily first : {FirstFamily::IPv6, FirstFamily::IPv4}) {
    SCOPED_TRACE(first == FirstFamily::IPv6 ? "::1 first" : "127.0.0.1 first");
    const test::PrivateResolver resolver({"::1 localhost", "127.0.0.1 localhost"}, first);
    // Proves that the requested order took effect. Otherwise both passes could use the same
    // address and still fetch everything.
    ASSERT_EQ(test::LookedUpAddresses("localhost").front(),
              first == FirstFamily::IPv6 ? "::1" : "127.0.0.1");

    Type(form.edURL, "http://localhost/");
    Click(form.GET);
    EXPECT_EQ(MemoLines(form.Memo1).back(), "<p>lab page</p>");

    Type(form.edSMTP, "localhost");
    Click(form.SendMail);

    Type(form.edHost, "localhost");
    form.edUser->SetText("telwire");
    form.edPass->SetText("secret");
    form.edFile->SetText("up.bin");
    // Without this the second pass could compare the copy left by the first and miss a failed
    // upload. A file that does not exist is no error here.
    std::filesystem::remove(home.path() / "up.bin");
    dialogs.FileAnswers.push_back(upload);
    Click(form.Upload);
    EXPECT_EQ(ReadFile(home.path() / "up.bin"), ReadFile(upload));
    const std::string download = (local.path() / "down.bin").string();
    std::filesystem::remove(download);
    // The answer is queued before the click that needs it. edFile still names up.bin, so the
    // download fetches what was just uploaded.
    dialogs.FileAnswers.push_back(download);
    Click(form.Download);
    EXPECT_EQ(ReadFile(download), ReadFile(upload));

    if (dovecot) {
      Type(form.popHOST, "localhost");
      form.popUSER->SetText("demo");
      form.popPASS->SetText("secret");
      Click(form.ReadMail);
      EXPECT_EQ(form.lbMailCount->Caption(), "1 mail(s)");
    }
    EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{});
    dialogs.shown.clear();
  }
  // Each time the first address given was the one reached.
  const std::string pages = ReadFile(nginx.state() / "access.log");
  EXPECT_EQ(pages.rfind("::1 ", 0), 0u) << pages;
  EXPECT_NE(pages.find("\n127.0.0.1 "), std::string::npos) << pages;
  std::vector<std::string> peers;
  for (const std::filesystem::path& stored : test::StoredMails(aiosmtpd)) {
    const std::string mail = ReadFile(stored);
    // The searched text is 10 characters long, so at + 10 is where the address starts and the next
    // quote ends it: "X-Peer: ('::1', ..." yields ::1.
    const std::size_t at = mail.find("X-Peer: ('");
    if (at != std::string::npos)
      peers.push_back(mail.substr(at + 10, mail.find('\'', at + 10) - at - 10));
  }
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
}  // namespace telwire
