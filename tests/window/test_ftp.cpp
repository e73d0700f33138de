// The file transfer tab, driven offscreen through its real controls, with the file dialogs
// and the error box answered by a scripted interaction.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DirectoryNames.h"
#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "ScriptedPeer.h"
#include "Unit1.h"
#include "UserInput.h"
#include "telwire/telwire.h"
#include "telwire/widgets/Screen.h"

namespace telwire {
namespace {

using test::NamesIn;
using test::ReadFile;
using test::RealServer;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::TestAddress;
using test::WriteFile;

// Makes content in which a changed line end or a stop at a control character would show. After the
// fixed start the values step by 7, which shares no factor with 256, so 256 bytes in a row hold
// each byte value once: 0, 7, 14 and so on to 252, then 3.
std::string BinaryContent(std::size_t size) {
  // The literal is in two pieces because an "a" directly after \x1A would be read as one more hex
  // digit of the escape.
  std::string bytes =
      "\n\r\n\x1A"
      "a\nb";
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>(i * 7 % 256);
  // The loop stops exactly at size unless size is below the seven fixed bytes; only then does this
  // cut anything.
  bytes.resize(size);
  return bytes;
}

// The scripted tests play the server with two peers: one on port 21 for the commands, and one on a
// free port for the file, which the PASV reply names. Both scripts are laid down and started
// before the click that runs the whole operation.
class FtpTab : public ::testing::Test {
 protected:
  FtpTab() {
    form.edHost->SetText(host);
    form.edUser->SetText("telwire");
    form.edPass->SetText("secret");
    form.PageControl1->SetActivePage(form.TabSheet3);
    form.Show();
  }
  // The limits are shared by the whole process and outlive the fixture, so a test that shortens
  // them must not pass them on to the next one.
  ~FtpTab() override { SocketTimeLimits() = TimeLimits{}; }
  // Hides test::Click so that each press in these tests also checks that the handler put the
  // cursor back, after an error as well as after success.
  void Click(TButton* button) {
    test::Click(button);
    EXPECT_EQ(Screen().Cursor(), crDefault);
  }
  // The file names the file dialogs proposed, in order.
  std::vector<std::string> Proposed() const {
    std::vector<std::string> names;
    // The list of shown dialogs is filtered by kind, so an error box between two file dialogs does
    // not disturb the order of the names.
    for (const auto& shown : dialogs.shown)
      if (shown.kind == test::ShownDialog::OpenFile || shown.kind == test::ShownDialog::SaveFile)
        names.push_back(shown.text);
    return names;
  }
  // Greets and logs in "telwire", then answers TYPE and PASV (naming the data peer's port).
  void ScriptUpToTransfer(ScriptedPeer& control, std::uint16_t dataPort) {
    // PASV gives the address and the port's high and low byte as six numbers with commas: port
    // 50000 becomes 195,80, since 195 * 256 + 80 = 50000. The loop below turns the dots of the
    // address into commas too.
    std::string numbers =
        host + "," + std::to_string(dataPort / 256) + "," + std::to_string(dataPort % 256);
    for (char& c : numbers)
      if (c == '.') c = ',';
    control.Send("220 ready\r\n").ExpectLine().Send("331 password?\r\n").ExpectLine();
    control.Send("230 in\r\n").ExpectLine().Send("200 binary\r\n").ExpectLine();
    // This reply answers the fourth line read, so a caller's script goes on with ExpectLine for
    // RETR or STOR.
    control.Send("227 Entering Passive Mode (" + numbers + ").\r\n");
  }

  // Members are destroyed in reverse order, so the form goes first, while the scripted interaction
  // and the local directory still exist.
  const std::string host = TestAddress();
  test::ScriptedInteraction dialogs;
  ScratchDirectory local;
  TForm1 form{nullptr};
};

// No file answer is queued here, which stands for the user cancelling. Upload proposes an empty
// name because no file was chosen before; Download proposes the name in edFile.
TEST_F(FtpTab, CancelledDialogsMakeNoConnection) {
  test::Listener server(host, 21);
  Click(form.Upload);
  form.edFile->SetText("wanted.bin");
  Click(form.Download);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{});
  EXPECT_EQ(Proposed(), (std::vector<std::string>{"", "wanted.bin"}));
  EXPECT_FALSE(server.Reached());
}

TEST_F(FtpTab, AMissingLocalFileIsNotFoundBeforeAnyConnection) {
  test::Listener server(host, 21);
  dialogs.FileAnswers.push_back((local.path() / "missing.bin").string());
  Click(form.Upload);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"File not found."});
  EXPECT_FALSE(server.Reached());
}

TEST_F(FtpTab, OnlyAnOrdinaryFileOnDiskIsUploaded) {
  test::Listener server(host, 21);
  const std::string fifo = (local.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer held the window for ever; the others went out as empty files.
  const std::vector<std::string> chosen = {fifo, "/dev/zero", "/proc/self/status"};
  // /proc/self/status calls itself a regular file of size 0, so the file type alone would not tell
  // it from an ordinary file. The errors of the three rounds add up in one list, hence three equal
  // texts below.
  for (const std::string& name : chosen) {
    dialogs.FileAnswers.push_back(name);
    Click(form.Upload);
  }
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>(chosen.size(),
                                                       "Only an ordinary file on disk can be "
                                                       "uploaded."));
  EXPECT_FALSE(server.Reached());
}

TEST_F(FtpTab, WrongCredentialsShowTheRefusalAndSendNoQuit) {
  ScriptedPeer control(host, 21);
  control.Send("220 ready\r\n").ExpectLine().Send("331 password?\r\n").ExpectLine();
  control.Send("530 Login incorrect\r\n");
  control.Start();
  const std::string path = (local.path() / "up.bin").string();
  // The file has to exist, since a missing one ends the upload before any connection and the login
  // would never be tried.
  WriteFile(path, "abc");
  dialogs.FileAnswers.push_back(path);
  Click(form.Upload);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"530 Login incorrect."});
  EXPECT_EQ(control.Received(), "USER telwire\r\nPASS secret\r\n");
}

TEST_F(FtpTab, AFailedDownloadLeavesTheFileOfThatNameAsItWasAndNothingElse) {
  // The silent peer stalls for 1500 ms, five times this limit, so the time-out comes well before
  // its "def".
  SocketTimeLimits().wait = std::chrono::milliseconds(300);
  const struct {
    const char* name;
    bool silent;  // else the server reports the transfer cut
    std::string error;
  } cases[] = {
      {"a data connection that falls silent", true, "The data connection timed out."},
      {"a transfer the server reports cut", false, "426 Transfer aborted."},
  };
  // In both cases "abc" arrives first, so part of a file is already there when the download fails.
  // In the second case the data connection closes as it would after a whole file, and only the 426
  // tells that it was cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.shown.clear();
    ScriptedPeer data(host, 0);
    data.Send("abc");
    if (c.silent) data.Stall(std::chrono::milliseconds(1500)).Send("def");
    data.Close();
    data.Start();
    ScriptedPeer control(host, 21);
    ScriptUpToTransfer(control, data.port());
    control.ExpectLine().Send("150 sending\r\n");
    if (!c.silent) control.Send("426 Transfer aborted\r\n");
    control.ExpectLine().Send("221 bye\r\n");
    control.Start();
    const std::string path = (local.path() / "down.bin").string();
    WriteFile(path, "the user's own file");
    dialogs.FileAnswers.push_back(path);
    form.edFile->SetText("f");
    Click(form.Download);
    EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(ReadFile(path), "the user's own file");
    // The user's file must be the only entry: a partial file left beside it under another name
    // would show here, also one from the first round, as both use the same directory.
    EXPECT_EQ(NamesIn(local.path()), std::vector<std::string>{"down.bin"});
    EXPECT_EQ(control.Received(),
              "USER telwire\r\nPASS secret\r\nTYPE I\r\nPASV\r\nRETR f\r\nQUIT\r\n");
    data.Received();
  }
}

TEST_F(FtpTab, ALocalFailureClosesTheDataConnectionAndLogsOut) {
  ScriptedPeer data(host, 0);
  data.Send(std::string(100'000, 'x')).Close();  // closes only once the window has
  data.Start();
  ScriptedPeer control(host, 21);
  ScriptUpToTransfer(control, data.port());
  control.ExpectLine().Send("150 sending\r\n").ExpectLine().Send("221 bye\r\n");
  control.Start();
  // Counted once both peers have started, so the descriptors they hold by then are on both sides
  // of the comparison at the end.
  const int descriptors = test::OpenDescriptorCount();
  dialogs.FileAnswers.push_back(local.path().string());  // a directory cannot be created as a file
  form.edFile->SetText("f");
  Click(form.Download);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"File access denied."});
  EXPECT_EQ(control.Received(),
            "USER telwire\r\nPASS secret\r\nTYPE I\r\nPASV\r\nRETR f\r\nQUIT\r\n");
  data.Received();
  // Shows that the data connection had really been made before the local file failed; without it
  // the equal descriptor count would prove little.
  EXPECT_TRUE(data.Connected());
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

TEST_F(FtpTab, AnUploadGoesWholeThroughAServerThatFallsBehind) {
  // The server reads nothing for one and a half time limits: the first send times out with
  // part of the file taken, and the rest must follow.
  SocketTimeLimits().wait = std::chrono::milliseconds(1000);
  const std::string bytes = BinaryContent(32 << 20);
  ScriptedPeer data(host, 0);
  data.Stall(std::chrono::milliseconds(1500)).Close();
  data.Start();
  ScriptedPeer control(host, 21);
  ScriptUpToTransfer(control, data.port());
  // 226 follows 150 without waiting for the data peer, so the good reply does not prove that the
  // file arrived. The comparison with data.Received() does.
  control.ExpectLine().Send("150 go ahead\r\n").Send("226 stored\r\n");
  control.ExpectLine().Send("221 bye\r\n");
  control.Start();
  const std::string path = (local.path() / "up.bin").string();
  WriteFile(path, bytes);
  dialogs.FileAnswers.push_back(path);
  form.edFile->SetText("f");
  Click(form.Upload);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{});
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two strings of
  // 32 MiB.
  EXPECT_TRUE(data.Received() == bytes) << "the server got a file that is short";
  EXPECT_EQ(control.Received(),
            "USER telwire\r\nPASS secret\r\nTYPE I\r\nPASV\r\nSTOR f\r\nQUIT\r\n");
}

TEST_F(FtpTab, AResetWhileTheFileGoesOutShowsHowFarItGotAndLogsOut) {
  ScriptedPeer data(host, 0);
  data.Do([](int socket) {
        char block[4096];
        ::recv(socket, block, sizeof block, MSG_WAITALL);  // some of the file, then the reset
      })
      .Reset();
  data.Start();
  ScriptedPeer control(host, 21);
  ScriptUpToTransfer(control, data.port());
  control.ExpectLine().Send("150 go ahead\r\n").ExpectLine().Send("221 bye\r\n");
  control.Start();
  const std::string path = (local.path() / "up.bin").string();
  // Far more than the 4096 bytes the peer reads, so the reset comes while the file is still going
  // out.
  WriteFile(path, BinaryContent(32 << 20));
  const int descriptors = test::OpenDescriptorCount();
  dialogs.FileAnswers.push_back(path);
  form.edFile->SetText("f");
  Click(form.Upload);
  ASSERT_EQ(dialogs.Errors().size(), 1u);
  // Only the start is compared, because how much was sent before the reset differs from run to
  // run.
  EXPECT_TRUE(dialogs.Errors()[0].starts_with("The data connection broke off after "))
      << dialogs.Errors()[0];
  EXPECT_EQ(control.Received(),
            "USER telwire\r\nPASS secret\r\nTYPE I\r\nPASV\r\nSTOR f\r\nQUIT\r\n");
  data.Received();
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

// A server that stops reading while the file goes out: the upload ends at the low-speed limit
// and says so, not that the connection broke off, and logs out.
TEST_F(FtpTab, AServerThatStopsReadingTheFileIsTooSlowNotBrokenOff) {
  // Only the low-speed limit is shortened. The peer reads nothing for 1500 ms, so once the socket
  // buffers are full the 64 MiB file stops moving and the 300 ms run out.
  SocketTimeLimits().lowSpeedTime = std::chrono::milliseconds(300);
  ScriptedPeer data(host, 0);
  data.Stall(std::chrono::milliseconds(1500));
  data.Start();
  ScriptedPeer control(host, 21);
  ScriptUpToTransfer(control, data.port());
  control.ExpectLine().Send("150 go ahead\r\n").ExpectLine().Send("221 bye\r\n");
  control.Start();
  const std::string path = (local.path() / "up.bin").string();
  WriteFile(path, BinaryContent(64 << 20));
  dialogs.FileAnswers.push_back(path);
  form.edFile->SetText("f");
  Click(form.Upload);
  ASSERT_EQ(dialogs.Errors().size(), 1u);
  EXPECT_TRUE(dialogs.Errors()[0].starts_with("The server took less than 1 KiB in 300 ms (after "))
      << dialogs.Errors()[0];
  EXPECT_EQ(control.Received(),
            "USER telwire\r\nPASS secret\r\nTYPE I\r\nPASV\r\nSTOR f\r\nQUIT\r\n");
  data.Received();
}

// With the real server.
class FtpTabInterop : public FtpTab {
 protected:
  // Declared before the server, whose options name this directory, and so also removed after the
  // server has ended.
  ScratchDirectory home;
  RealServer server{"ftp", host, 21, {"--home", home.path().string()}};
};

TEST_F(FtpTabInterop, UploadStoresTheLocalFileByteForByte) {
  const std::string bytes = BinaryContent(3 << 20);
  const std::string path = (local.path() / "up.bin").string();
  WriteFile(path, bytes);
  dialogs.FileAnswers.push_back(path);
  form.edFile->SetText("stored.bin");
  Click(form.Upload);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{}) << server.Log();
  EXPECT_TRUE(ReadFile(home.path() / "stored.bin") == bytes);

  // edFile still says "stored.bin", so the empty upload has to replace the 3 MiB stored just
  // before; a skipped transfer would leave those in place.
  WriteFile(path, "");  // an empty file is stored empty
  dialogs.FileAnswers.push_back(path);
  Click(form.Upload);
  EXPECT_EQ(ReadFile(home.path() / "stored.bin"), "");
  EXPECT_EQ(Proposed(), (std::vector<std::string>{"", path}))
      << "the open dialog proposes the file chosen before";
}

TEST_F(FtpTabInterop, DownloadReplacesAnExistingLocalFile) {
  const std::string bytes = BinaryContent(3 << 20);
  WriteFile(home.path() / "remote.bin", bytes);
  const std::string path = (local.path() / "down.bin").string();
  // Longer than the 3 MiB to come, so writing over it without cutting it would leave a tail of "o"
  // and fail the comparison.
  WriteFile(path, std::string(4 << 20, 'o'));
  dialogs.FileAnswers.push_back(path);
  form.edFile->SetText("remote.bin");
  Click(form.Download);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{}) << server.Log();
  EXPECT_TRUE(ReadFile(path) == bytes);
  EXPECT_EQ(NamesIn(local.path()), std::vector<std::string>{"down.bin"});
  // The save dialog proposes the remote name from edFile, although the answer is a local file with
  // another name.
  EXPECT_EQ(Proposed(), std::vector<std::string>{"remote.bin"});
}

TEST_F(FtpTabInterop, ARefusedRetrievalLeavesTheLocalFileUntouched) {
  const std::string path = (local.path() / "kept.bin").string();
  WriteFile(path, "keep me");
  dialogs.FileAnswers.push_back(path);
  form.edFile->SetText("missing.bin");
  Click(form.Download);
  ASSERT_EQ(dialogs.Errors().size(), 1u);
  // Only the reply code is fixed here; the words after it are the real server's own.
  EXPECT_EQ(dialogs.Errors()[0].substr(0, 4), "550 ");
  EXPECT_EQ(ReadFile(path), "keep me");
}

}  // namespace
}  // namespace telwire
