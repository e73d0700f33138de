// Silent and trickling servers behind the window's own handlers: no click holds the window for
// much more than one wait limit, and every error box says what happened.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "ScriptedPeer.h"
#include "Unit1.h"
#include "UserInput.h"
#include "telwire/SmtpSock.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedPeer;
using test::TestAddress;

// The wait limit and the low-speed time of these tests, and room for a slow (sanitizer) build:
// the bounds stay under two limits, which a second wait would take.
constexpr auto kLimit = 1000ms;
constexpr auto kSlack = 500ms;
const std::string kTimedOut = "The server did not answer within 1 s.";

class SilentServer : public ::testing::Test {
 protected:
  SilentServer() {
    for (TEdit* edit : {form.edSMTP, form.edHost, form.popHOST}) edit->SetText(host);
    form.edFile->SetText("f");
    form.Show();
  }
  void SetUp() override {
    SocketTimeLimits().wait = kLimit;
    SocketTimeLimits().lowSpeedTime = kLimit;
    SmtpTimeLimits() = SmtpReplyLimits::All(kLimit);
  }
  void TearDown() override {
    SocketTimeLimits() = TimeLimits{};
    SmtpTimeLimits() = SmtpReplyLimits{};
  }

  // Clicks the button on its page and gives how long the handler held the window.
  Clock::duration Click(TButton* button) {
    form.PageControl1->SetActivePage(static_cast<TTabSheet*>(button->Parent()));
    const auto start = Clock::now();
    test::Click(button);
    return Clock::now() - start;
  }

  // Greets and logs in, answers TYPE, and names the data port in the 227 reply.
  void LogInAndNamePort(ScriptedPeer& control, int port) {
    std::string numbers =
        host + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
    for (char& c : numbers)
      if (c == '.') c = ',';
    control.Send("220 ready\r\n").ExpectLine().Send("331 pw\r\n").ExpectLine().Send("230 in\r\n");
    control.ExpectLine().Send("200 binary\r\n").ExpectLine();
    control.Send("227 Entering Passive Mode (" + numbers + ").\r\n");
  }

  const std::string host = TestAddress();
  test::ScriptedInteraction dialogs;
  test::ScratchDirectory local;
  TForm1 form{nullptr};
};

TEST_F(SilentServer, ThatNeverGreetsHoldsEachTabOneWaitLimitAndIsNamed) {
  const std::string upload = (local.path() / "up.bin").string();
  test::WriteFile(upload, "abc");
  const struct {
    const char* name;
    Port port;
    TButton* button;
    std::string file;  // the file dialog's answer, if the handler asks
  } cases[] = {
      {"SendMail", 25, form.SendMail, ""},
      {"Upload", 21, form.Upload, upload},
      {"Download", 21, form.Download, (local.path() / "down.bin").string()},
      {"ReadMail", 110, form.ReadMail, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.shown.clear();
    if (!c.file.empty()) dialogs.FileAnswers.push_back(c.file);
    const test::Listener silent(host, c.port);  // connects, and never says a word
    EXPECT_LT(Click(c.button), kLimit + kSlack);
    EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{kTimedOut});
  }
}

TEST_F(SilentServer, ThatNamesADeadPassivePortHoldsTheWindowOneWaitLimit) {
  ScriptedPeer control(host, 21);
  LogInAndNamePort(control, 9);  // nobody listens there; then no reply to RETR, none to QUIT
  control.ExpectLine().ExpectLine().Do([](int socket) {
    pollfd entry{socket, POLLIN, 0};  // silent and open until the window closes it
    char block[256];
    while (::poll(&entry, 1, 10'000) > 0 && ::recv(socket, block, sizeof block, 0) > 0) {
    }
  });
  control.Start();
  dialogs.FileAnswers.push_back((local.path() / "down.bin").string());
  EXPECT_LT(Click(form.Download), kLimit + kSlack);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{kTimedOut});
  EXPECT_EQ(control.Received(), "USER demouser\r\nPASS \r\nTYPE I\r\nPASV\r\nRETR f\r\nQUIT\r\n");
}

TEST_F(SilentServer, ThatTricklesAFileIsGivenUpAtTheLowSpeedLimit) {
  ScriptedPeer data(host, 0);
  data.Do([](int socket) {  // a byte every 100 ms: each wait is short, the whole is endless
    for (int i = 0; i < 100 && ::send(socket, "x", 1, MSG_NOSIGNAL) == 1; ++i)
      std::this_thread::sleep_for(100ms);
  });
  data.Start();
  ScriptedPeer control(host, 21);
  LogInAndNamePort(control, data.port());
  control.ExpectLine().Send("150 sending\r\n").ExpectLine().Send("221 bye\r\n");
  control.Start();
  dialogs.FileAnswers.push_back((local.path() / "down.bin").string());
  EXPECT_LT(Click(form.Download), kLimit + kSlack);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"The data connection timed out."});
  control.Received();
}

}  // namespace
}  // namespace telwire
