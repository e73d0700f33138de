// The SMTP tab: SendMail from the filled-in fields to the bytes a scripted server receives, and
// each way of failing shown in the error box with the connection already closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "ScriptedInteraction.h"
#include "ScriptedPeer.h"
#include "Unit1.h"
#include "UserInput.h"
#include "telwire/SmtpSock.h"
#include "telwire/widgets/Screen.h"

namespace telwire {
namespace {

using test::ScriptedPeer;
using test::TestAddress;

const std::string kHelo = "HELO " + SmtpClientDomain + "\r\n";

// Greets, accepts HELO, and answers each of the client's next lines (the lone "." for the last
// of four) with the next reply.
void Serve(ScriptedPeer& peer, const std::vector<std::string>& replies) {
  peer.Send("220 ready\r\n").ExpectLine().Send("250 hello\r\n");
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i < 3)
      peer.ExpectLine();
    else
      peer.ExpectLinesUntil(".");
    peer.Send(replies[i]);
  }
}

class SmtpTab : public ::testing::Test {
 protected:
  SmtpTab() { form.Show(); }

  // Fills in the tab as the user does, the server typed last, and presses SendMail.
  void SendMail(const std::string& server, const std::string& body) {
    form.edFROM->SetText("Ann Sender <ann@localhost>");
    form.edTO->SetText("Bob <bob@localhost>, Carl <carl@localhost>");
    form.edSUBJECT->SetText("Caf\xe9 at noon");
    form.edBODY->Lines().SetText(body);
    test::Type(form.edSMTP, server);
    ASSERT_EQ(form.edSMTP->Text(), server);
    shownBefore = Shown();
    test::Click(form.SendMail);
  }

  // What the user sees of the tab.
  std::vector<std::string> Shown() {
    return {form.edSMTP->Text(), form.edFROM->Text(), form.edTO->Text(), form.edSUBJECT->Text(),
            form.edBODY->Text()};
  }

  test::ScriptedInteraction dialogs;
  TForm1 form{nullptr};
  std::vector<std::string> shownBefore;
};

TEST_F(SmtpTab, ASuccessfulSendChangesNothingButTheCursor) {
  const struct {
    const char* name;
    std::string memo, sent;
  } cases[] = {
      {"lines with dots", "Hello,\r\n.\r\n.signature\r\n", "Hello,\r\n..\r\n..signature\r\n"},
      {"an empty memo", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress(1);
    ScriptedPeer peer(host, 25);
    // The window is blocked in the dialogue while the server answers: the cursor it left then.
    std::atomic<TCursor> cursorWhileBusy{crDefault};
    peer.Do([&cursorWhileBusy](int) { cursorWhileBusy = Screen().Cursor(); });
    Serve(peer, {"250 ok\r\n", "250 ok\r\n", "354 go ahead\r\n", "250 queued\r\n"});
    peer.Start();
    SendMail(host, c.memo);
    // One RCPT TO for the whole field: the tab never splits it.
    EXPECT_EQ(peer.Received(),
              kHelo + "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\nDATA\r\n" +
                  "From: Ann Sender <ann@localhost>\r\n"
                  "To: Bob <bob@localhost>, Carl <carl@localhost>\r\n"
                  "Subject: Caf\xe9 at noon\r\n"
                  "Content-Type: text/plain; charset=ISO-8859-1\r\n"
                  "Content-Transfer-Encoding: 8bit\r\n\r\n\r\n" +
                  c.sent + "\r\n.\r\n");
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(Shown(), shownBefore);
    EXPECT_EQ(cursorWhileBusy, crHourGlass);
    EXPECT_EQ(Screen().Cursor(), crDefault);
  }
}

TEST_F(SmtpTab, AnUnreachableServerShowsServerNotFound) {
  SendMail(TestAddress(), "body");  // nothing listens there
  ASSERT_EQ(dialogs.Errors(), std::vector<std::string>{"Server not found."});
  EXPECT_EQ(dialogs.shown[0].cursor, crDefault) << "the hourglass goes before the box";
  EXPECT_FALSE(dialogs.shown[0].overrideCursor);
  EXPECT_EQ(Shown(), shownBefore);
}

// Notes, when the error box is shown, whether the server has seen the client's close by then.
class CloseWatch : public test::ScriptedInteraction {
 public:
  std::atomic<bool> serverSawClose{false};
  std::vector<bool> closedAtBox;
  void ErrorBox(const std::string& title, const std::string& text) override {
    closedAtBox.push_back(serverSawClose);
    ScriptedInteraction::ErrorBox(title, text);
  }
};

TEST(SmtpTabRefusal, ShowsTheRefusalLineAfterClosingTheConnection) {
  const struct {
    const char* name;
    std::vector<std::string> replies;
    std::string error, received;
  } cases[] = {
      {"sender refused",
       {"553 5.1.8 Sender refused\r\n"},
       "553 5.1.8 Sender refused.",
       "MAIL FROM: <ann@localhost>\r\n"},
      {"recipient refused",
       {"250 ok\r\n", "550-No such\r\n550 user here\r\n"},
       "550 user here.",
       "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\n"},
      {"a refusal that reads like markup",
       {"250 ok\r\n", "501 Syntax: RCPT TO: <address>\r\n"},
       "501 Syntax: RCPT TO: <address>.",
       "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\n"},
      {"DATA refused",
       {"250 ok\r\n", "250 ok\r\n", "503 Bad sequence\r\n"},
       "503 Bad sequence.",
       "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\nDATA\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseWatch dialogs;
    TForm1 form{nullptr};
    form.Show();
    const std::string host = TestAddress(1);
    ScriptedPeer peer(host, 25);
    Serve(peer, c.replies);
    peer.Do([&dialogs](int socket) {
      pollfd entry{socket, POLLIN, 0};
      char byte;
      dialogs.serverSawClose = ::poll(&entry, 1, 10000) > 0 && ::recv(socket, &byte, 1, 0) == 0;
    });
    peer.Start();
    form.edSMTP->SetText(host);
    form.edTO->SetText("Bob <bob@localhost>");
    form.edFROM->SetText("Ann <ann@localhost>");
    test::Click(form.SendMail);
    ASSERT_EQ(dialogs.Errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(dialogs.closedAtBox, std::vector<bool>{true}) << "the box came before the close";
    EXPECT_EQ(dialogs.shown[0].cursor, crDefault);
    EXPECT_EQ(peer.Received(), kHelo + c.received) << "nothing is sent after the refusal";
  }
}

}  // namespace
}  // namespace telwire
