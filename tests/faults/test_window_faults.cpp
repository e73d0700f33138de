// Every client dialogue broken at every step, in every way, driven through the window's own
// handler on an offscreen window: the handler ends, shows the error box with the client's last
// reply where the window reports the failure (never for a page fetch), and leaves no socket or
// file open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <filesystem>
#include <set>

#include "FaultInjection.h"
#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "Unit1.h"
#include "telwire/SmtpSock.h"
#include "telwire/telwire.h"
#include "telwire/widgets/Application.h"

namespace telwire::test {
namespace {

// The descriptors of this process that are sockets or files of the directory: the window
// system opens descriptors of its own at times of its own choosing.
int OpenSocketsAndFilesOf(const std::filesystem::path& directory) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:") || target.starts_with(directory.string())) ++count;
  }
  return count;
}

class WindowUnderFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  WindowUnderFaults() {
    form.edURL->SetText("http://" + host + "/");
    form.edSMTP->SetText(host);
    form.edFROM->SetText(kSender);
    form.edTO->SetText(kRecipient);
    form.edSUBJECT->SetText("s");
    form.edBODY->Lines().SetText(kBody);
    form.edHost->SetText(host);
    form.edUser->SetText("u");
    form.edPass->SetText("p");
    form.edFile->SetText("f");
    form.popHOST->SetText(host);
    form.popUSER->SetText("u");
    form.popPASS->SetText("p");
    form.Show();
    QCoreApplication::processEvents();
  }
  void SetUp() override {
    SocketTimeLimits().wait = kWaitLimit;
    SmtpTimeLimits() = SmtpReplyLimits::All(kWaitLimit);
  }
  void TearDown() override {
    SocketTimeLimits() = TimeLimits{};
    SmtpTimeLimits() = SmtpReplyLimits{};
  }

  void Click(TButton* button) {
    form.PageControl1->SetActivePage(static_cast<TTabSheet*>(button->Parent()));
    QTest::mouseClick(button->Widget(), Qt::LeftButton);
  }

  // Runs the sequence's handler; true when it did all it should have.
  bool Run(Sequence sequence) {
    switch (sequence) {
      case Sequence::kHttp:
        Click(form.GET);
        return form.Memo1->Text() == "[header]\r\n" + kPageHeader + "[body]\r\n\r\n" + kPageBody;
      case Sequence::kSmtp: Click(form.SendMail); return dialogs.Errors().empty();
      case Sequence::kPop3:
        Click(form.ReadMail);
        return dialogs.Errors().empty() && form.lbMailCount->Caption() == "1 mail(s)" &&
               form.mmMail->Text() == kMessage;
      case Sequence::kFtpStore: return TransferByFtp(true);
      case Sequence::kFtpRetrieve: return TransferByFtp(false);
    }
    return false;
  }

  // Uploads or downloads the one file through the FTP tab.
  bool TransferByFtp(bool store) {
    const std::string path = (local.path() / "file").string();
    if (store) WriteFile(path, kFtpFileBytes);
    dialogs.FileAnswers.push_back(path);
    DataSide data(host, kFtpDataPort, store ? "" : kFtpFileBytes);
    Click(store ? form.Upload : form.Download);
    const std::string moved = store ? data.Received() : ReadFile(path);
    return dialogs.Errors().empty() && moved == kFtpFileBytes;
  }

  const std::string host = TestAddress();
  ScriptedInteraction dialogs;
  ScratchDirectory local;
  TForm1 form{nullptr};
};

TEST_P(WindowUnderFaults, HandlerEndsShowsTheLastReplyAndLeaksNothing) {
  const FaultCase& c = GetParam();
  const Dialogue& dialogue = Dialogues().at(c.dialogue);
  const int before = OpenSocketsAndFilesOf(local.path());
  bool succeeded = false;
  {
    ScriptedPeer peer(host, dialogue.port);
    ScriptBrokenTranscript(peer, dialogue.transcript, c, kStall);
    peer.Start();
    succeeded = Run(c.dialogue);
    peer.Received();
  }
  if (dialogue.Judges(c.step)) {
    EXPECT_FALSE(succeeded) << "a broken dialogue succeeded";
  }
  // The reply a closed connection leaves is empty, a stalled or reset one says so; a garbage
  // one is its first line. A reset
  // races the client: it may end the connection before the client has taken the replies sent
  // just before it (the data connection is then not reached), so the last one taken shows.
  std::set<std::string> shown = {WithFullStop(c.how == Break::kGarbage ? kGarbageReply
                                              : c.how == Break::kStall ? kTimedOutReply
                                                                       : "")};
  if (c.how == Break::kReset) {
    shown.insert(WithFullStop(kBrokenReply));
    for (int i = 0; i < c.step; ++i) {
      const Step& step = dialogue.transcript[i];
      if (step.kind == Step::kServerSends && step.bytes.ends_with("\r\n"))
        shown.insert(WithFullStop(step.bytes.substr(0, step.bytes.size() - 2)));
    }
  }
  const std::vector<std::string> errors = dialogs.Errors();
  if (dialogue.Boxes(c.step) || (c.how == Break::kReset && !errors.empty())) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(shown.contains(errors[0])) << "the box shows " << errors[0];
  } else {
    EXPECT_EQ(errors, std::vector<std::string>{});
  }
  EXPECT_EQ(Screen().Cursor(), crDefault);
  EXPECT_EQ(OpenSocketsAndFilesOf(local.path()), before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(EveryBreak, WindowUnderFaults, ::testing::ValuesIn(AllFaultCases()),
                         [](const auto& info) { return CaseName(info.param); });

class WindowOfGoodServer : public WindowUnderFaults {};

TEST_F(WindowOfGoodServer, EveryTranscriptSucceedsUnbroken) {
  for (const auto& [sequence, dialogue] : Dialogues()) {
    dialogs.shown.clear();
    ScriptedPeer peer(host, dialogue.port);
    ScriptTranscript(peer, dialogue.transcript);
    peer.Start();
    EXPECT_TRUE(Run(sequence)) << NameOf(sequence);
    EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{}) << NameOf(sequence);
  }
}

}  // namespace
}  // namespace telwire::test
