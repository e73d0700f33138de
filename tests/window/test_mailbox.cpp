// The POP3 tab driven through its real controls: the count label, the first message in the
// memo, the refusals in the error box, and the logout after every login.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <memory>

#include "FixedPitch.h"
#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "ScriptedPeer.h"
#include "Unit1.h"
#include "UserInput.h"

namespace telwire {
namespace {

using test::ScriptedPeer;
using test::TestAddress;

// The POP3 tab has no field for a port, so every server here has to listen on the protocol's
// standard one.
constexpr std::uint16_t kPop = 110;

// The POP3 page is made active first, because the tests type into and click its controls, and
// these can only be reached while their page is showing.
class MailboxTab : public ::testing::Test {
 protected:
  MailboxTab() {
    form.Show();
    form.PageControl1->SetActivePage(form.TabSheet5);
  }

  // Fills in the tab, the server typed, and presses ReadMail.
  void ReadMail(const std::string& host, const std::string& user, const std::string& password) {
    // A mismatch leaves the helper before the click, so ReadMail is never pressed with a wrong
    // server name.
    test::Type(form.popHOST, host);
    ASSERT_EQ(form.popHOST->Text(), host);
    form.popUSER->SetText(user);
    form.popPASS->SetText(password);
    test::Click(form.ReadMail);
  }

  test::ScriptedInteraction dialogs;
  TForm1 form{nullptr};
};

// Greets and accepts USER and PASS, answers STAT and (when given) RETR 1, then QUIT.
void ServeMailbox(ScriptedPeer& peer, const std::string& stat, const std::string& retrieval) {
  // A POP3 server speaks first, so the greeting precedes the first expected line. From then on
  // each reply waits for one command.
  peer.Send("+OK ready\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK in\r\n");
  peer.ExpectLine().Send(stat + "\r\n");
  if (!retrieval.empty()) peer.ExpectLine().Send(retrieval);
  peer.ExpectLine().Send("+OK bye\r\n").Close();
}

TEST_F(MailboxTab, ShowsTheCountAndMessageOneAndAlwaysLogsOut) {
  // Adds lines of 1022 + 2 = 1024 bytes until the total is at least 1024 over the capacity. The
  // message is therefore still too large once the five bytes of "+OK\r\n" are taken off.
  std::string large = "+OK\r\n";
  while (large.size() < kMemoCapacity + 1024) large += std::string(1022, 'x') + "\r\n";
  large += ".\r\n";
  // The rows differ in what a refusal leaves behind: a refused count shows -1 and keeps the memo,
  // a refused message 1 empties it, and neither opens the error box. In the second row "..dot"
  // arrives as ".dot", since POP3 doubles a leading dot on the wire.
  struct Case {
    const char* name;
    std::string stat, retrieval;  // no retrieval: RETR must not be sent
    std::string label, memo;
    std::vector<std::string> errors;
  } const cases[] = {
      {"empty mailbox", "+OK 0 0", "", "0 mail(s)", "mmMail\r\n", {}},
      {"two messages",
       "+OK 2 60",
       "+OK\r\nSubject: a\r\n\r\n..dot\r\n\tend\r\n.\r\n",
       "2 mail(s)",
       "Subject: a\r\n\r\n.dot\r\n\tend\r\n",
       {}},
      {"count refused", "-ERR locked", "", "-1 mail(s)", "mmMail\r\n", {}},
      {"message 1 refused", "+OK 1 10", "-ERR gone\r\n", "1 mail(s)", "", {}},
      {"message too large for the memo",
       "+OK 1 5000000",
       large,
       "1 mail(s)",
       "mmMail\r\n",
       {"Text exceeds memo capacity."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "0 mails" differs from the "0 mail(s)" of an empty mailbox, so even that case proves the
    // label was rewritten.
    form.lbMailCount->SetCaption("0 mails");
    form.mmMail->SetText("mmMail\r\n");
    dialogs.shown.clear();
    const std::string host = TestAddress();
    ScriptedPeer peer(host, kPop);
    ServeMailbox(peer, c.stat, c.retrieval);
    peer.Start();
    ReadMail(host, "demo", "secret");
    EXPECT_EQ(form.lbMailCount->Caption(), c.label);
    EXPECT_EQ(form.mmMail->Text(), c.memo);
    EXPECT_EQ(dialogs.Errors(), c.errors);
    EXPECT_EQ(Screen().Cursor(), crDefault);
    // The whole conversation is compared, so a RETR for an empty mailbox or a missing QUIT after a
    // refusal would show.
    EXPECT_EQ(peer.Received(), "USER demo\r\nPASS secret\r\nSTAT\r\n" +
                                   std::string(c.retrieval.empty() ? "" : "RETR 1\r\n") +
                                   "QUIT\r\n");
  }
}

TEST_F(MailboxTab, AFailedLoginShowsWhyAndKeepsTheLabelAndTheMemo) {
  const std::string host = TestAddress();
  {
    // The block destroys this peer before the next one takes the same address and port. Its
    // successful reading supplies the label and memo that the failures below must leave alone.
    ScriptedPeer peer(host, kPop);
    ServeMailbox(peer, "+OK 3 300", "+OK\r\nSubject: kept\r\n.\r\n");
    peer.Start();
    ReadMail(host, "demo", "secret");
  }
  ASSERT_EQ(form.lbMailCount->Caption(), "3 mail(s)");
  {
    ScriptedPeer peer(host, kPop);
    peer.Send("+OK ready\r\n").ExpectLine().Send("+OK\r\n").ExpectLine();
    peer.Send("-ERR [AUTH] Authentication failed\r\n").Close();
    peer.Start();
    ReadMail(host, "demo", "wrong");
    EXPECT_EQ(peer.Received(), "USER demo\r\nPASS wrong\r\n");
  }
  ReadMail(TestAddress(1), "demo", "secret");  // nobody listens there
  // No peer runs on host any more, yet the error concerns the name and not the connection, so the
  // line break is caught before connecting. Sent as it stands, it would have added a DELE command.
  ReadMail(host, "demo\r\nDELE 1", "secret");
  EXPECT_EQ(dialogs.Errors(), (std::vector<std::string>{"-ERR [AUTH] Authentication failed.",
                                                        "The POP3 server could not be reached.",
                                                        "The user name holds a line break."}));
  EXPECT_EQ(form.lbMailCount->Caption(), "3 mail(s)");
  EXPECT_EQ(form.mmMail->Text(), "Subject: kept\r\n");
}

// The same against dovecot, with a maildir of two known messages.
TEST_F(MailboxTab, ReadsARealMailboxTheSameEachTime) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string first =
      "From: demo@localhost\r\nSubject: first\r\n\r\n.leading dot\r\nsecond line\r\n";
  test::ScratchDirectory messages;
  test::WriteFile(messages.path() / "1", first);
  test::WriteFile(messages.path() / "2", "Subject: second\r\n\r\nb\r\n");
  const std::string host = TestAddress();
  test::RealServer dovecot(
      "pop3", host, kPop,
      {"--user", "demo", "--password", "secret", "--messages", messages.path().string()});
  // The second reading must find the same count and text, which shows that the first deleted
  // nothing. Resetting the memo keeps old text from passing for a new result.
  for (int reading = 1; reading <= 2; ++reading) {
    SCOPED_TRACE("reading " + std::to_string(reading));
    form.mmMail->SetText("mmMail\r\n");
    ReadMail(host, "demo", "secret");
    EXPECT_EQ(form.lbMailCount->Caption(), "2 mail(s)");
    EXPECT_EQ(form.mmMail->Text(), first);
    // Three header lines, counting the blank one, and two body lines make five, so index 3 is the
    // line with the leading dot.
    ASSERT_EQ(form.mmMail->Lines().Count(), 5);
    EXPECT_EQ(form.mmMail->Lines()[3], ".leading dot");
  }
  EXPECT_TRUE(test::DrawsAtAFixedPitch(form.mmMail->Widget()->font()));
  EXPECT_EQ(static_cast<QPlainTextEdit*>(form.mmMail->Widget())->lineWrapMode(),
            QPlainTextEdit::NoWrap);

  ReadMail(host, "demo", "wrong");
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"-ERR [AUTH] Authentication failed."});
  // The count is still that of the last successful reading.
  EXPECT_EQ(form.lbMailCount->Caption(), "2 mail(s)");
}

}  // namespace
}  // namespace telwire
