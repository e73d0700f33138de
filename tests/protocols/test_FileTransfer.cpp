// The FTP sessions of the face against pyftpdlib and vsftpd on their usual port and others,
// byte for byte, and against scripted servers for what real ones will not do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FtpTransfers.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/FileTransfer.h"
#include "telwire/FtpSock.h"
#include "telwire/Trace.h"
#include "telwire/Transcript.h"

namespace telwire {
namespace {

using test::BinaryContent;
using test::Listener;
using test::ReadFile;
using test::RealServer;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::TestAddress;
using test::TestCertificates;
using test::WriteFile;

// Random bytes behind the bytes a text transfer would rewrite (0x1A, lone CR and LF, NUL).
std::string RandomBytes(std::size_t size, unsigned seed) {
  // The seed fixes the sequence, so a failing size can be repeated with the same bytes.
  std::mt19937 random(seed);
  // The special bytes come first, at most 300 of them, and random ones fill the rest: size 1025
  // gets 725 random bytes, size 1 gets none.
  std::string bytes = BinaryContent(std::min<std::size_t>(size, 300));
  while (bytes.size() < size) bytes += static_cast<char>(random() % 256);
  return bytes;
}

// A source of unknown length, as standard input is: pieces of changing sizes up to 70,000.
ByteSource Pieces(const std::string& bytes, std::size_t& at) {
  // Both the bytes and the position are captured by reference, so they must outlive the source,
  // and the position must be 0 for a new transfer.
  return [&bytes, &at](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
    // The piece size follows from the position: 1 byte at 0, then 7920 at position 1, then 6400 at
    // 7921, unless the buffer is smaller. At the end nothing is left, so the result is 0, which
    // ends the file.
    const std::size_t n = std::min({capacity, bytes.size() - at, 1 + (at * 7919) % 70000});
    std::copy_n(bytes.data() + at, n, buffer);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
}

// Pieces are appended, so a string used twice would hold both transfers; the caller's string must
// outlive the sink. Returning true asks for more.
ByteSink Into(std::string& bytes) {
  return [&bytes](std::string_view piece) {
    bytes.append(piece);
    return true;
  };
}

TEST(FileTransfer, StoresListsSizesRetrievesAndResumesByteForByteOnAnyPort) {
  for (const Port port : {Port{21}, Port{2121}}) {
    SCOPED_TRACE(port);
    const std::string host = TestAddress(port);
    ScratchDirectory home;
    RealServer pyftpdlib("ftp", host, port,
                         {"--port", std::to_string(port), "--home", home.path().string()});
    FileTransferSession session;
    ASSERT_TRUE(OpenFileTransfer(session, {host, port}, "telwire", "secret"));
    // The sizes cover an empty file, a single byte, an odd size just over 1 KiB, and 5 MiB, which
    // has to travel in many pieces.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{1025}, std::size_t{5} << 20}) {
      SCOPED_TRACE(size);
      const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
      const std::string name = "f" + std::to_string(size) + ".bin";
      std::size_t at = 0;
      const Outcome stored = StoreFile(session, name, Pieces(bytes, at));
      ASSERT_TRUE(stored) << stored.message << pyftpdlib.Log();
      EXPECT_EQ(stored.replyCode, 226);
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
      // mismatch.
      EXPECT_TRUE(ReadFile(home.path() / name) == bytes) << "stored bytes differ";

      std::uint64_t remoteSize = 0;
      ASSERT_TRUE(RemoteFileSize(session, name, remoteSize));
      EXPECT_EQ(remoteSize, size);
      std::string retrieved;
      ASSERT_TRUE(RetrieveFile(session, name, Into(retrieved)));
      EXPECT_TRUE(retrieved == bytes) << "retrieved bytes differ";
      std::string rest;
      // The resume offset is a third of the size: 341 for 1025, which leaves 684 bytes to come.
      // For sizes 0 and 1 it is 0, an ordinary retrieval from the start.
      ASSERT_TRUE(RetrieveFile(session, name, Into(rest), size / 3));
      EXPECT_TRUE(rest == bytes.substr(size / 3)) << "resumed bytes differ";
    }
    std::string listing;
    // Starts with the form that is not expected, so the check below passes only if ListDirectory
    // sets it.
    ListingForm form = ListingForm::List;
    ASSERT_TRUE(ListDirectory(session, "", Into(listing), form));
    EXPECT_EQ(form, ListingForm::Mlsd);
    // An MLSD line gives its facts as name=value; and then a blank and the file name, so the size
    // and the end of the line are looked for separately, whatever other facts the server adds.
    EXPECT_NE(listing.find("size=1025;"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" f1025.bin\r\n"), std::string::npos) << listing;
    EXPECT_TRUE(CloseFileTransfer(session));
  }
}

TEST(FileTransfer, ASinkThatFailsEndsTheRetrievalButNotTheSession) {
  const std::string host = TestAddress();
  ScratchDirectory home;
  RealServer pyftpdlib("ftp", host, 21, {"--home", home.path().string()});
  WriteFile(home.path() / "big.bin", RandomBytes(4 << 20, 1));
  FileTransferSession session;
  ASSERT_TRUE(OpenFileTransfer(session, {host, 21}, "telwire", "secret"));
  // The sink refuses its very first piece, while most of the 4 MiB is still to come.
  const Outcome retrieved =
      RetrieveFile(session, "big.bin", [](std::string_view) { return false; });
  EXPECT_EQ(retrieved.kind, OutcomeKind::LocalFile);
  std::uint64_t size = 0;
  // The next command shows whether replies to the broken-off retrieval were all taken: one left
  // unread would be read as the answer to this request.
  EXPECT_TRUE(RemoteFileSize(session, "big.bin", size)) << "the session is still in step";
  EXPECT_EQ(size, 4u << 20);
  std::string none;
  const Outcome missing = RetrieveFile(session, "missing.bin", Into(none));
  EXPECT_EQ(missing.kind, OutcomeKind::RefusedByServer);
  EXPECT_EQ(missing.replyCode, 550);
  EXPECT_TRUE(CloseFileTransfer(session));
}

// A source that gives the bytes, then fails.
ByteSource FailingAfter(const std::string& bytes, std::size_t& at) {
  return [&bytes, &at](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
    // Reports failure where Pieces would report the end with 0. With an empty string the very
    // first call fails, before any byte is sent.
    if (at == bytes.size()) return -1;
    const std::size_t n = std::min(capacity, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, buffer);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
}

// A store whose source fails is aborted: pyftpdlib, which reads the control connection during
// the transfer, logs the file as incomplete, and the session goes on. It answers 426 when it
// had begun to read the data connection; before it read a byte, 225 is ABOR's only reply.
TEST(FileTransfer, AStoreWhoseSourceFailsIsAbortedNotEndedAsWhole) {
  const std::string host = TestAddress();
  ScratchDirectory home;
  RealServer pyftpdlib("ftp", host, 21, {"--home", home.path().string()});
  FileTransferSession session;
  ASSERT_TRUE(OpenFileTransfer(session, {host, 21}, "telwire", "secret"));
  // One failure after 1 MiB has been handed over and one before any data.
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{0}}) {
    SCOPED_TRACE(size);
    const std::string bytes = RandomBytes(size, 7);
    std::size_t at = 0;
    const Outcome stored = StoreFile(session, "cut.bin", FailingAfter(bytes, at));
    EXPECT_EQ(stored.kind, OutcomeKind::LocalFile);
    EXPECT_NE(stored.message.find("what the server keeps is partial"), std::string::npos)
        << stored.message;
    // Either reply is accepted, because which one comes depends on how far the server had got when
    // the abort reached it.
    EXPECT_TRUE(stored.replyCode == 426 || stored.replyCode == 225) << stored.serverReply;
    std::uint64_t remote = 0;
    EXPECT_TRUE(RemoteFileSize(session, "cut.bin", remote)) << "the session is still in step";
  }
  EXPECT_TRUE(CloseFileTransfer(session));
  // Checked after the session has closed and across both sizes: no entry may call the file
  // complete, and at least one must call it incomplete.
  EXPECT_EQ(pyftpdlib.Log().find("cut.bin completed=1"), std::string::npos) << pyftpdlib.Log();
  EXPECT_NE(pyftpdlib.Log().find("cut.bin completed=0"), std::string::npos) << pyftpdlib.Log();
}

// vsftpd reads the control connection only after a transfer: it takes the close as the end of
// the file, and the outcome says so.
TEST(FileTransfer, AStoreWhoseSourceFailsTellsWhenTheServerKeptThePartAsWhole) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "vsftpd needs real root";
  const std::string host = TestAddress();
  TestCertificates certificates{{host}};
  RealServer vsftpd("vsftpd", host, 21, certificates.ServerOptions());
  FileTransferSession session;
  // The session begins in plain text and is upgraded to TLS; the test's own certificate authority
  // is passed so that the server's certificate can be verified.
  ASSERT_TRUE(OpenFileTransfer(session, {host, 21, Security::Upgrade}, "anonymous", "guest",
                               {certificates.File("ca.pem")}));
  const std::string bytes = RandomBytes(1 << 20, 8);
  std::size_t at = 0;
  const Outcome stored = StoreFile(session, "upload/cut.bin", FailingAfter(bytes, at));
  EXPECT_EQ(stored.kind, OutcomeKind::LocalFile);
  // 1048576 is 1 << 20, the full length of the source's bytes: it fails only after giving them
  // all, so all of them had been sent.
  EXPECT_NE(stored.message.find("the server took the 1048576 bytes sent as the whole file"),
            std::string::npos)
      << stored.message;
  // The server's reply is a success, yet the outcome is still a local failure: the reply code
  // alone does not tell whether a store was whole.
  EXPECT_EQ(stored.replyCode, 226) << stored.serverReply;
  std::uint64_t remote = 0;
  EXPECT_TRUE(RemoteFileSize(session, "upload/cut.bin", remote)) << "the session is still in step";
  EXPECT_TRUE(CloseFileTransfer(session));
}

// vsftpd announces each retrieval's size, has no MLSD, and insists on protected data
// connections that resume the control connection's TLS session; it serves AUTH TLS on any port,
// or TLS from the first byte.
TEST(FileTransfer, MovesFilesOverFtpsWithVsftpdOnAnyPort) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "vsftpd needs real root";
  // The first two forms upgrade a plain connection on the usual and on another port; the third
  // speaks TLS from the start, which the server must also be told with --implicit.
  const struct {
    Port port;
    Security security;
  } forms[] = {{21, Security::Upgrade}, {2121, Security::Upgrade}, {990, Security::Implicit}};
  for (const auto& [port, security] : forms) {
    SCOPED_TRACE(port);
    const std::string host = TestAddress(port);
    TestCertificates certificates{{host}};
    std::vector<std::string> options = certificates.ServerOptions();
    options.insert(options.end(), {"--port", std::to_string(port)});
    if (security == Security::Implicit) options.push_back("--implicit");
    RealServer vsftpd("vsftpd", host, port, options);
    const std::string bytes = RandomBytes(3 << 20, port);
    // Written straight into the server's directory, so the retrieval is tested apart from the
    // upload.
    WriteFile(vsftpd.state() / "root" / "down.bin", bytes);

    FileTransferSession session;
    const Outcome opened = OpenFileTransfer(session, {host, port, security}, "anonymous", "guest",
                                            {certificates.File("ca.pem")});
    ASSERT_TRUE(opened) << opened.message << vsftpd.Log();
    std::size_t at = 0;
    ASSERT_TRUE(StoreFile(session, "upload/up.bin", Pieces(bytes, at)));
    EXPECT_TRUE(ReadFile(vsftpd.state() / "root" / "upload" / "up.bin") == bytes);
    std::string retrieved, rest, listing;
    ASSERT_TRUE(RetrieveFile(session, "down.bin", Into(retrieved)));
    EXPECT_TRUE(retrieved == bytes);
    // The server's announced size may count the whole file or only the rest after byte 1000; the
    // retrieval must accept what this server says.
    const Outcome resumed = RetrieveFile(session, "down.bin", Into(rest), 1000);
    ASSERT_TRUE(resumed) << resumed.message;
    EXPECT_TRUE(rest == bytes.substr(1000));
    // Starts as Mlsd, the reverse of the pyftpdlib test, so that falling back to LIST has to be
    // reported by changing it.
    ListingForm form = ListingForm::Mlsd;
    ASSERT_TRUE(ListDirectory(session, "", Into(listing), form));
    EXPECT_EQ(form, ListingForm::List);
    EXPECT_NE(listing.find(" down.bin\r\n"), std::string::npos) << listing;
    EXPECT_TRUE(CloseFileTransfer(session));
  }
}

// --- scripted servers ------------------------------------------------------------------------

std::string PassiveReply(const std::string& address, int port) {
  // Writes the port as two bytes, high one first: 2121 becomes 8,73, since 8 * 256 + 73 = 2121.
  // The address must be dotted IPv4, as its dots become the commas of the reply.
  std::string numbers = address;
  std::replace(numbers.begin(), numbers.end(), '.', ',');
  return "227 Entering Passive Mode (" + numbers + "," + std::to_string(port / 256) + "," +
         std::to_string(port % 256) + ").\r\n";
}

// A control peer on port 2121 of the test's address, greeting and taking USER and PASS.
class ScriptedFtp : public ::testing::Test {
 protected:
  // Declared before the control peer, whose initialiser uses it; members are initialised in the
  // order of declaration.
  const std::string host = TestAddress();
  ScriptedPeer control{host, 2121};
  FileTransferSession session;

  // Queues the login part of the script, so the answers a test adds come after it.
  ScriptedFtp() {
    control.Send("220 ready\r\n").ExpectLine().Send("331 password?\r\n");
    control.ExpectLine().Send("230 in\r\n");
  }
  // Waits for one command line of any content, then replies. Answers must therefore be queued in
  // exactly the order in which the client will send its commands; a test that cares what they were
  // compares Received afterwards.
  ScriptedPeer& Answer(const std::string& reply) { return control.ExpectLine().Send(reply); }
  // Called once the script is complete, because it starts the peer. A fatal failure here returns
  // from this helper only, and the test itself runs on.
  void Open() {
    control.Start();
    ASSERT_TRUE(OpenFileTransfer(session, {host, 2121}, "u", "p"));
  }
};

TEST_F(ScriptedFtp, ARetrievalOtherThanTheAnnouncedSizeFailsWhateverTheCompletionSays) {
  const struct {
    const char* announced;
    std::uint64_t offset;
    OutcomeKind kind;
  } cases[] = {
      {"150 Opening BINARY mode data connection for f (10 bytes).", 0, OutcomeKind::BrokeOff},
      {"150 Opening BINARY mode data connection for f (3 bytes).", 0, OutcomeKind::TooMuch},
      {"150 Opening BINARY mode data connection for f (5 bytes).", 0, OutcomeKind::Ok},
      {"150 Opening data connection", 0, OutcomeKind::Ok},
      // Resumed at byte 4: the count may be the whole file's (9) or the rest's (5).
      {"150 Opening BINARY mode data connection for f (9 bytes).", 4, OutcomeKind::Ok},
      {"150 Opening BINARY mode data connection for f (10 bytes).", 4, OutcomeKind::BrokeOff},
      {"150 Opening BINARY mode data connection for f (4 bytes).", 4, OutcomeKind::TooMuch},
  };
  std::vector<std::unique_ptr<ScriptedPeer>> data;
  for (const auto& c : cases) {
    data.push_back(std::make_unique<ScriptedPeer>(host, 0));
    data.back()->Send("12345").Close();
    data.back()->Start();
    Answer("200 binary\r\n");
    Answer("502 SIZE not implemented\r\n");
    if (c.offset > 0) Answer("350 resuming\r\n");
    Answer(PassiveReply(host, data.back()->port()));
    Answer(std::string(c.announced) + "\r\n").Send("226 Transfer complete.\r\n");
  }
  Answer("221 bye\r\n");
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    std::string bytes;
    const Outcome retrieved = RetrieveFile(session, "f", Into(bytes), c.offset);
    EXPECT_EQ(retrieved.kind, c.kind) << retrieved.message;
    EXPECT_EQ(retrieved.serverReply, "226 Transfer complete.");
    EXPECT_EQ(bytes, "12345");
  }
  EXPECT_TRUE(CloseFileTransfer(session));
}

// RFC 3659 4.2: the size comes in a 213 reply, after the code and a blank.
TEST_F(ScriptedFtp, ReadsASizeOnlyFromA213Reply) {
  const struct {
    const char* reply;
    OutcomeKind kind;
    std::uint64_t size;
  } cases[] = {
      {"213 1234", OutcomeKind::Ok, 1234},
      {"213 18446744073709551615", OutcomeKind::Ok, 18446744073709551615u},
      {"213 18446744073709551616", OutcomeKind::BadReply, 0},
      {"2 133214", OutcomeKind::BadReply, 0},
      {"2131234", OutcomeKind::BadReply, 0},
      {"250 1234", OutcomeKind::BadReply, 0},
      {"213 ", OutcomeKind::BadReply, 0},
  };
  for (const auto& c : cases) {
    Answer("200 binary\r\n");
    Answer(std::string(c.reply) + "\r\n");
  }
  Answer("221 bye\r\n");
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::uint64_t size = 0;
    const Outcome sized = RemoteFileSize(session, "f", size);
    EXPECT_EQ(sized.kind, c.kind) << sized.message;
    if (sized) {
      EXPECT_EQ(size, c.size);
    }
  }
  EXPECT_TRUE(CloseFileTransfer(session));
}

TEST_F(ScriptedFtp, ListsByListWithoutMlsdAndReportsARefusedResume) {
  ScriptedPeer data(host, 0);
  data.Send("-rw-r--r-- 1 u g 5 Jan 1 00:00 f\r\n").Close();
  data.Start();
  Answer("500 FEAT not understood\r\n");
  Answer(PassiveReply(host, data.port()));
  Answer("150 listing\r\n").Send("226 done\r\n");
  Answer("200 binary\r\n");
  Answer("213 9\r\n");
  Answer("502 REST not implemented\r\n");
  Answer("221 bye\r\n");
  Open();
  std::string listing;
  ListingForm form = ListingForm::Mlsd;
  ASSERT_TRUE(ListDirectory(session, "", Into(listing), form));
  EXPECT_EQ(form, ListingForm::List);
  EXPECT_EQ(listing, "-rw-r--r-- 1 u g 5 Jan 1 00:00 f\r\n");
  const Outcome resumed = RetrieveFile(session, "f", Into(listing), 3);
  EXPECT_EQ(resumed.kind, OutcomeKind::RefusedByServer);
  EXPECT_EQ(resumed.replyCode, 502);
  EXPECT_TRUE(CloseFileTransfer(session));
  EXPECT_EQ(control.Received(),
            "USER u\r\nPASS p\r\nFEAT\r\nPASV\r\nLIST\r\nTYPE I\r\nSIZE f\r\nREST 3\r\nQUIT\r\n");
}

// Over IPv6 the passive mode is EPSV alone (RFC 2428), and the data goes to the same server.
TEST(FileTransfer, AsksForExtendedPassiveModeOverIPv6) {
  ScriptedPeer control("::1", 0);
  ScriptedPeer data("::1", 0);
  data.Send("six by").Close();
  data.Start();
  control.Send("220 ready\r\n").ExpectLine().Send("230 in\r\n");
  control.ExpectLine().Send("200 binary\r\n");
  control.ExpectLine().Send("500 SIZE?\r\n");
  control.ExpectLine().Send("229 Entering Extended Passive Mode (|||" +
                            std::to_string(data.port()) + "|)\r\n");
  control.ExpectLine().Send("150 go (6 bytes)\r\n226 done\r\n");
  control.ExpectLine().Send("221 bye\r\n").Close();
  control.Start();
  FileTransferSession session;
  ASSERT_TRUE(OpenFileTransfer(session, {"::1", control.port()}, "u", "p"));
  std::string bytes;
  EXPECT_TRUE(RetrieveFile(session, "f", Into(bytes)));
  EXPECT_EQ(bytes, "six by");
  EXPECT_TRUE(CloseFileTransfer(session));
  EXPECT_EQ(control.Received(), "USER u\r\nTYPE I\r\nSIZE f\r\nEPSV\r\nRETR f\r\nQUIT\r\n");
}

// pyftpdlib's reply to RETR names no size: SIZE, asked before it, says how many bytes are to
// come, less the offset of a resumed retrieval. An offset at the end leaves nothing to
// retrieve; one past it is refused before RETR.
TEST_F(ScriptedFtp, ARetrievalIsJudgedByTheSizeTheServerGives) {
  const struct {
    const char* size;
    std::uint64_t offset;
    OutcomeKind kind;
    bool retrieves;
  } cases[] = {
      {"213 10", 0, OutcomeKind::BrokeOff, true},         {"213 5", 0, OutcomeKind::Ok, true},
      {"213 3", 0, OutcomeKind::TooMuch, true},           {"213 9", 4, OutcomeKind::Ok, true},
      {"213 10", 4, OutcomeKind::BrokeOff, true},         {"213 8", 4, OutcomeKind::TooMuch, true},
      {"550 not a plain file", 0, OutcomeKind::Ok, true}, {"213 5", 5, OutcomeKind::Ok, false},
      {"213 3", 4, OutcomeKind::BadInput, false},
  };
  std::vector<std::unique_ptr<ScriptedPeer>> data;
  for (const auto& c : cases) {
    Answer("200 binary\r\n");
    Answer(std::string(c.size) + "\r\n");
    if (!c.retrieves) continue;
    data.push_back(std::make_unique<ScriptedPeer>(host, 0));
    data.back()->Send("12345").Close();
    data.back()->Start();
    if (c.offset > 0) Answer("350 resuming\r\n");
    Answer(PassiveReply(host, data.back()->port()));
    Answer("150 File status okay. About to open data connection.\r\n")
        .Send("226 Transfer complete.\r\n");
  }
  Answer("221 bye\r\n");
  Open();
  int retrievals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " from " + std::to_string(c.offset));
    std::string bytes;
    const Outcome retrieved = RetrieveFile(session, "f", Into(bytes), c.offset);
    EXPECT_EQ(retrieved.kind, c.kind) << retrieved.message;
    EXPECT_EQ(bytes, c.retrieves ? "12345" : "");
    retrievals += c.retrieves;
  }
  EXPECT_TRUE(CloseFileTransfer(session));
  const std::string sent = control.Received();
  std::size_t commands = 0;
  for (std::size_t at = sent.find("RETR f"); at != std::string::npos;
       at = sent.find("RETR f", at + 1))
    ++commands;
  EXPECT_EQ(commands, static_cast<std::size_t>(retrievals)) << sent;
}

// The folder a LIST names is entered first (vsftpd lists one that is not there as empty), and
// left for the folder the session was in; a missing folder is a refusal.
TEST_F(ScriptedFtp, ListsAFolderByListOnlyAfterEnteringIt) {
  ScriptedPeer data(host, 0);
  data.Send("-rw-r--r-- 1 u g 5 Jan 1 00:00 f\r\n").Close();
  data.Start();
  Answer("211 no features\r\n");
  Answer("257 \"/home \"\"q\"\"\" is the current directory\r\n");
  Answer("250 in pub\r\n");
  Answer("250 back\r\n");
  Answer(PassiveReply(host, data.port()));
  Answer("150 listing\r\n").Send("226 done\r\n");
  Answer("257 \"/home \"\"q\"\"\"\r\n");
  Answer("550 Failed to change directory.\r\n");
  Answer("221 bye\r\n");
  Open();
  std::string listing;
  ListingForm form = ListingForm::Mlsd;
  ASSERT_TRUE(ListDirectory(session, "pub/", Into(listing), form));
  EXPECT_EQ(listing, "-rw-r--r-- 1 u g 5 Jan 1 00:00 f\r\n");
  const Outcome missing = ListDirectory(session, "nodir/", Into(listing), form);
  EXPECT_EQ(missing.kind, OutcomeKind::RefusedByServer);
  EXPECT_EQ(missing.replyCode, 550);
  EXPECT_TRUE(CloseFileTransfer(session));
  EXPECT_EQ(control.Received(),
            "USER u\r\nPASS p\r\nFEAT\r\nPWD\r\nCWD pub/\r\nCWD /home \"q\"\r\nPASV\r\n"
            "LIST pub/\r\nPWD\r\nCWD nodir/\r\nQUIT\r\n");
}

// --- with lowered time limits ----------------------------------------------------------------

class FtpLimits : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kLimit{3000};
  const std::string host = TestAddress();
  void SetUp() override {
    SocketTimeLimits().wait = kLimit;
    SocketTimeLimits().lowSpeedTime = kLimit;
  }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }

  // A control peer that greets, takes USER and PASS, and answers each command that follows
  // with its reply.
  static void Script(ScriptedPeer& control, const std::vector<std::string>& replies) {
    control.Send("220 ready\r\n").ExpectLine().Send("331 password?\r\n");
    control.ExpectLine().Send("230 in\r\n");
    for (const std::string& reply : replies) control.ExpectLine().Send(reply);
  }
};

using Operation = std::function<Outcome(FileTransferSession&)>;

Outcome Retrieve(FileTransferSession& session) {
  std::string bytes;
  return RetrieveFile(session, "f", Into(bytes));
}
Outcome Store(FileTransferSession& session) {
  std::size_t at = 0;
  static const std::string bytes = "abc";
  return StoreFile(session, "nodir/f", Pieces(bytes, at));
}
Outcome List(FileTransferSession& session) {
  std::string listing;
  ListingForm form;
  return ListDirectory(session, "", Into(listing), form);
}

// Each real server, in the clear and over TLS where it offers it: a retrieval of a missing
// file, a store into a missing folder and the listing of one are refused at once, each with
// the server's reply, and the session goes on to list a folder that is there and retrieve a
// file beside it.
TEST_F(FtpLimits, RealServersRefuseAtOnceInTheClearAndOverTls) {
  const std::string packages = test::UnpackedServers().string();
  TestCertificates certificates{{host}};
  const std::vector<std::string> tls = certificates.ServerOptions();
  const struct Form {
    const char* server;
    Security security;
    std::vector<std::string> options;
    const char* needs;  // an unpacked program, or "root" for vsftpd; nothing for pyftpdlib
  } forms[] = {
      {"ftp", Security::Plain, {}, ""},
      {"ftp", Security::Upgrade, test::With({"--tls-required"}, tls), ""},
      {"vsftpd", Security::Upgrade, tls, "root"},
      {"pureftpd", Security::Plain, {"--packages", packages}, "usr/sbin/pure-ftpd"},
      {"pureftpd", Security::Upgrade, test::With({"--packages", packages}, tls),
       "usr/sbin/pure-ftpd"},
      {"proftpd", Security::Plain, {"--packages", packages}, "usr/sbin/proftpd"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(std::string(form.server) + (form.security == Security::Plain ? "" : " over TLS"));
    const std::string needs = form.needs;
    if (needs == "root" && !test::CanSwitchUsers()) continue;
    if (!needs.empty() && needs != "root" && !test::WhyUnpackedServerCannotRun(needs).empty())
      continue;
    const bool anonymous = needs == "root";
    ScratchDirectory home;
    std::vector<std::string> options = form.options;
    if (!anonymous) options = test::With(options, {"--home", home.path().string()});
    RealServer server(form.server, host, 21, options);
    const auto root = anonymous ? server.state() / "root" : home.path();
    WriteFile(root / "there.bin", "there");
    std::filesystem::create_directory(root / "sub");
    WriteFile(root / "sub" / "inner.bin", "inner");
    FileTransferSession session;
    const Outcome opened =
        OpenFileTransfer(session, {host, 21, form.security}, anonymous ? "anonymous" : "telwire",
                         "secret", {certificates.File("ca.pem")});
    ASSERT_TRUE(opened) << opened.message << server.Log();
    const struct {
      const char* what;
      Operation operation;
    } refusals[] = {{"retrieval",
                     [](FileTransferSession& s) {
                       std::string bytes;
                       return RetrieveFile(s, "missing.bin", Into(bytes));
                     }},
                    {"store", Store},
                    {"listing", [](FileTransferSession& s) {
                       std::string listing;
                       ListingForm form;
                       return ListDirectory(s, "nodir/", Into(listing), form);
                     }}};
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(refusal.what);
      const auto start = std::chrono::steady_clock::now();
      const Outcome refused = refusal.operation(session);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit / 2);
      EXPECT_EQ(refused.kind, OutcomeKind::RefusedByServer) << refused.message;
      EXPECT_GE(refused.replyCode, 400) << refused.serverReply;
    }
    // A folder that is there is listed, and the session is back where it was after it.
    std::string listing;
    ListingForm listed;
    const Outcome folder = ListDirectory(session, "sub/", Into(listing), listed);
    EXPECT_TRUE(folder) << folder.message;
    EXPECT_NE(listing.find("inner.bin"), std::string::npos) << listing;
    std::string bytes;
    const Outcome retrieved = RetrieveFile(session, "there.bin", Into(bytes));
    EXPECT_TRUE(retrieved) << retrieved.message << server.Log();
    EXPECT_EQ(bytes, "there");
    EXPECT_TRUE(CloseFileTransfer(session));
  }
}

// A server that refuses the command never serves the data connection the client opened (it
// stays in the backlog of a listener nobody accepts from), whether the refusal comes instead
// of the preliminary reply or after it: the refusal ends the operation at once, and the
// session goes on.
TEST_F(FtpLimits, ARefusalOfTheTransferCommandEndsItAtOnce) {
  const std::string noMlsd = "211 no features\r\n";
  const std::string mlsd = "211-Features:\r\n MLST type*;size*;\r\n211 End\r\n";
  const struct {
    const char* command;
    Operation operation;
    std::vector<std::string> before;  // the replies to the commands before PASV
    std::string refusal;
    int code;
  } cases[] = {
      {"RETR", Retrieve, {"200 binary\r\n", "550 no such file\r\n"}, "550 no such file\r\n", 550},
      {"STOR", Store, {"200 binary\r\n"}, "553 Could not create file.\r\n", 553},
      {"LIST", List, {noMlsd}, "450 No such folder\r\n", 450},
      {"MLSD", List, {mlsd}, "550 No such folder\r\n", 550},
      {"RETR", Retrieve, {"200 binary\r\n", "213 5\r\n"}, "150 go\r\n426 broken\r\n", 426},
      {"LIST", List, {noMlsd}, "150 here\r\n451 aborted\r\n", 451},
      {"MLSD", List, {mlsd}, "125 here\r\n425 no data connection\r\n", 425},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " answered " + c.refusal);
    const auto row = static_cast<Port>(30000 + (&c - cases));
    Listener data(host, row);
    ScriptedPeer control(host, 0);
    std::vector<std::string> replies = c.before;
    replies.push_back(PassiveReply(host, row));
    replies.insert(replies.end(), {c.refusal, "221 bye\r\n"});
    Script(control, replies);
    control.Start();
    FileTransferSession session;
    ASSERT_TRUE(OpenFileTransfer(session, {host, control.port()}, "u", "p"));
    const auto start = std::chrono::steady_clock::now();
    const Outcome refused = c.operation(session);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused.kind, OutcomeKind::RefusedByServer) << refused.message;
    EXPECT_EQ(refused.replyCode, c.code) << refused.serverReply;
    EXPECT_LT(took, kLimit / 2) << "waited for a data connection the refusal ruled out";
    EXPECT_TRUE(CloseFileTransfer(session)) << "the session is still in step";
    EXPECT_TRUE(data.Reached());
  }
}

// A data connection that stalls fails by the low-speed limit; the completion reply that can no
// longer change the outcome is not waited for a whole reply limit.
TEST_F(FtpLimits, AStalledRetrievalEndsByTheLowSpeedLimitAlone) {
  SocketTimeLimits().lowSpeedTime = std::chrono::milliseconds(300);
  ScriptedPeer data(host, 0);
  data.Send("12").ExpectLine();  // then silent, until the client closes
  data.Start();
  ScriptedPeer control(host, 0);
  control.Send("220 ready\r\n").ExpectLine().Send("230 in\r\n");
  control.ExpectLine().Send("200 binary\r\n").ExpectLine().Send("213 5\r\n");
  control.ExpectLine().Send(PassiveReply(host, data.port())).ExpectLine().Send("150 go\r\n");
  control.ExpectLine();  // no completion reply
  control.Start();
  FileTransferSession session;
  ASSERT_TRUE(OpenFileTransfer(session, {host, control.port()}, "u", "p"));
  const auto start = std::chrono::steady_clock::now();
  const Outcome stalled = Retrieve(session);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stalled.kind, OutcomeKind::TooSlow) << stalled.message;
  EXPECT_LT(took, kLimit * 3 / 4);
  CloseFileTransfer(session);
}

// A server that sends every byte it said it would and its completion reply, but keeps the data
// connection open: the retrieval is whole, not too slow.
TEST_F(FtpLimits, ARetrievalEndsWhenEveryByteAndTheCompletionCameThoughDataStaysOpen) {
  const struct {
    const char* size;
    const char* preliminary;
  } cases[] = {{"213 5\r\n", "150 go\r\n"}, {"502 no SIZE\r\n", "150 go (5 bytes)\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preliminary);
    ScriptedPeer data(host, 0);
    data.Send("12345").ExpectLine();  // open until the client closes
    data.Start();
    ScriptedPeer control(host, 0);
    Script(control, {"200 binary\r\n", c.size, PassiveReply(host, data.port())});
    control.ExpectLine().Send(c.preliminary).Stall(std::chrono::milliseconds(200));
    control.Send("226 Transfer complete.\r\n").ExpectLine().Send("221 bye\r\n");
    control.Start();
    FileTransferSession session;
    ASSERT_TRUE(OpenFileTransfer(session, {host, control.port()}, "u", "p"));
    std::string bytes;
    const Outcome retrieved = RetrieveFile(session, "f", Into(bytes));
    EXPECT_TRUE(retrieved) << retrieved.message;
    EXPECT_EQ(retrieved.replyCode, 226);
    EXPECT_EQ(bytes, "12345");
    EXPECT_TRUE(CloseFileTransfer(session));
  }
}

// The "(N bytes)" of a reply to RETR is read once: the transcript tells the count the client
// went by, for the face that judges it (5 announced, 3 arrived: cut short) and for
// FtpStartRetrieve, whose caller reads the bytes. The count stands before other text in parentheses
// here.
TEST_F(FtpLimits, TheTranscriptTellsTheAnnouncedCountTheRetrievalJudgesBy) {
  const std::string preliminary = "150 Opening (5 bytes) for f (binary)\r\n";
  for (const bool face : {true, false}) {
    SCOPED_TRACE(face ? "RetrieveFile" : "FtpStartRetrieve");
    ScriptedPeer data(host, 0);
    data.Send("123").Close();
    data.Start();
    ScriptedPeer control(host, face ? 0 : 21);
    std::vector<std::string> replies = {"200 binary\r\n"};
    if (face) replies.push_back("502 no SIZE\r\n");
    replies.push_back(PassiveReply(host, data.port()));
    Script(control, replies);
    control.ExpectLine().Send(preliminary).Send("226 done\r\n").ExpectLine().Send("221 bye\r\n");
    control.Start();
    Transcript transcript(TranscriptProtocol::Ftp);
    std::vector<std::string> lines;
    SetTraceSink([&](const TraceEvent& event) {
      for (std::string& line : transcript.Explain(event)) lines.push_back(std::move(line));
    });
    if (face) {
      FileTransferSession session;
      ASSERT_TRUE(OpenFileTransfer(session, {host, control.port()}, "u", "p"));
      std::string bytes;
      const Outcome cut = RetrieveFile(session, "f", Into(bytes));
      EXPECT_EQ(cut.kind, OutcomeKind::BrokeOff);
      EXPECT_EQ(cut.message, "The server announced 5 bytes and 3 arrived");
      CloseFileTransfer(session);
    } else {
      ASSERT_GT(FtpConnect(host, "u", "p"), 0) << FtpLastReply();
      const SocketHandle retrieval = FtpStartRetrieve("f");
      ASSERT_GT(retrieval, 0) << FtpLastReply();
      EXPECT_TRUE(FtpFinishTransfer(retrieval)) << FtpLastReply();
      FtpQuit();
    }
    SetTraceSink({});
    EXPECT_NE(std::find(lines.begin(), lines.end(), "* the server announces 5 bytes"), lines.end())
        << testing::PrintToString(lines);
  }
}

// Every real server: a folder made, a file with a binary name's bytes renamed into it and
// found there by NLST and MLSD, removed, and a second removal refused; a new name with a line
// break is refused before RNFR goes out. vsftpd's anonymous user may not make folders.
TEST(FileTransfer, MakesRenamesListsAndRemovesOnEveryRealServer) {
  const std::string host = TestAddress();
  const std::string packages = test::UnpackedServers().string();
  TestCertificates certificates{{host}};
  const struct {
    const char* server;
    Security security;
    std::vector<std::string> options;
    const char* needs;  // as in the refusals above
  } forms[] = {
      {"ftp", Security::Plain, {}, ""},
      {"vsftpd", Security::Upgrade, certificates.ServerOptions(), "root"},
      {"pureftpd", Security::Plain, {"--packages", packages}, "usr/sbin/pure-ftpd"},
      {"proftpd", Security::Plain, {"--packages", packages}, "usr/sbin/proftpd"},
  };
  const std::string bytes = RandomBytes(70000, 3);
  for (const auto& form : forms) {
    SCOPED_TRACE(form.server);
    const std::string needs = form.needs;
    if (needs == "root" && !test::CanSwitchUsers()) continue;
    if (!needs.empty() && needs != "root" && !test::WhyUnpackedServerCannotRun(needs).empty())
      continue;
    const bool anonymous = needs == "root";
    ScratchDirectory home;
    std::vector<std::string> options = form.options;
    if (!anonymous) options = test::With(options, {"--home", home.path().string()});
    RealServer server(form.server, host, 21, options);
    // vsftpd's anonymous user writes in upload/ alone, where the folder is made beforehand.
    const std::string base = anonymous ? "upload/" : "";
    const auto root = (anonymous ? server.state() / "root" : home.path()) / base;
    if (anonymous) {
      std::filesystem::create_directories(root / "d");
      std::filesystem::permissions(root / "d", std::filesystem::perms::all);
    }
    WriteFile(root / "a.bin", bytes);
    FileTransferSession session;
    ASSERT_TRUE(OpenFileTransfer(session, {host, 21, form.security},
                                 anonymous ? "anonymous" : "telwire", "secret",
                                 {certificates.File("ca.pem")}));
    if (!anonymous) {
      const Outcome made = MakeFolder(session, base + "d");
      ASSERT_TRUE(made) << made.message << server.Log();
      EXPECT_TRUE(std::filesystem::is_directory(root / "d"));
    }
    const Outcome refused = RenameFile(session, base + "a.bin", "b\r\nDELE a.bin");
    EXPECT_EQ(refused.kind, OutcomeKind::BadInput);
    const Outcome renamed = RenameFile(session, base + "a.bin", base + "d/b.bin");
    ASSERT_TRUE(renamed) << renamed.message << server.Log();
    EXPECT_TRUE(ReadFile(root / "d" / "b.bin") == bytes);
    EXPECT_FALSE(std::filesystem::exists(root / "a.bin"));

    std::string names;
    const Outcome nlst = ListNames(session, base + "d", Into(names));
    EXPECT_TRUE(nlst) << nlst.message;
    EXPECT_NE(names.find("b.bin"), std::string::npos) << names;
    std::string listing;
    ListingForm listed;
    ASSERT_TRUE(ListDirectory(session, base + "d", Into(listing), listed));
    if (listed == ListingForm::Mlsd) {
      bool found = false;
      for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos;
           at = end + 1) {
        ListingEntry entry;
        ASSERT_TRUE(ParseListingLine(listing.substr(at, end - at), entry)) << listing;
        if (entry.name != "b.bin") continue;
        found = true;
        EXPECT_EQ(entry.type, "file");
        EXPECT_TRUE(entry.sized);
        EXPECT_EQ(entry.size, bytes.size());
        EXPECT_EQ(entry.modified.size() >= 14, true) << entry.modified;
      }
      EXPECT_TRUE(found) << listing;
    }

    const Outcome removed = RemoveFile(session, base + "d/b.bin");
    EXPECT_TRUE(removed) << removed.message;
    EXPECT_FALSE(std::filesystem::exists(root / "d" / "b.bin"));
    const Outcome again = RemoveFile(session, base + "d/b.bin");
    EXPECT_EQ(again.kind, OutcomeKind::RefusedByServer);
    EXPECT_EQ(again.replyCode / 100, 5) << again.serverReply;
    EXPECT_TRUE(CloseFileTransfer(session));
  }
}

// A connection from the address to the port, sending the bytes and closing; false when the
// connect fails.
bool ConnectFrom(const std::string& from, const std::string& to, Port port,
                 const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
  remote.sin_port = htons(port);
  const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  if (made) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
  return made;
}

// The line the client sends next, read byte by byte from the control connection.
std::string ReadLineFrom(int socket) {
  std::string line;
  char c = 0;
  pollfd ready{socket, POLLIN, 0};
  while (::poll(&ready, 1, 3000) == 1 && ::recv(socket, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

// Active mode against a scripted server: PORT names the control connection's own address; a
// connection from another host is turned away, the server's own brings the bytes; a server
// that never connects fails within the connect limit; PORT refused for good falls back to EPRT.
TEST_F(ScriptedFtp, ActiveModeTakesTheDataConnectionOnlyFromTheServer) {
  SocketTimeLimits().connect = std::chrono::milliseconds(300);
  const std::string stranger = TestAddress(1);
  std::string port, again;
  const auto takePort = [](std::string& line) {
    return [&line](int socket) {
      line = ReadLineFrom(socket);
      ::send(socket, "200 ok\r\n", 8, MSG_NOSIGNAL);
    };
  };
  const auto portOf = [](const std::string& line) {
    // "PORT h1,h2,h3,h4,p1,p2"
    const std::size_t last = line.rfind(','), before = line.rfind(',', last - 1);
    return static_cast<Port>(std::stoi(line.substr(before + 1)) * 256 +
                             std::stoi(line.substr(last + 1)));
  };
  Answer("200 binary\r\n");
  Answer("213 5\r\n");
  control.Do(takePort(port)).ExpectLine().Send("150 go\r\n").Do([&](int) {
    const Port data = portOf(port);
    EXPECT_TRUE(ConnectFrom(stranger, "127.0.0.1", data, "evil!"));
    EXPECT_TRUE(ConnectFrom(host, "127.0.0.1", data, "12345"));
  });
  control.Stall(std::chrono::milliseconds(200)).Send("226 done\r\n");
  // The server never connects: the wait ends by the connect limit.
  Answer("200 binary\r\n");
  Answer("213 5\r\n");
  control.Do(takePort(again)).ExpectLine().Send("150 go\r\n");
  control.ExpectLine().Send("226 done\r\n");  // ABOR, or the next command
  control.Start();
  ASSERT_TRUE(OpenFileTransfer(session, {host, 2121}, "u", "p"));
  session.active = true;
  std::string bytes;
  const Outcome retrieved = RetrieveFile(session, "f", Into(bytes));
  EXPECT_TRUE(retrieved) << retrieved.message;
  EXPECT_EQ(bytes, "12345");
  // The address the control connection leaves from.

  EXPECT_EQ(port.rfind("PORT 127,0,0,1,", 0), 0u) << port;

  const auto start = std::chrono::steady_clock::now();
  const Outcome waited = RetrieveFile(session, "f", Into(bytes));
  EXPECT_EQ(waited.kind, OutcomeKind::ConnectTimedOut) << waited.message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  SocketTimeLimits() = TimeLimits{};
}

TEST(FileTransfer, FallsBackToEprtWhenPortIsRefused) {
  const std::string host = TestAddress();
  ScriptedPeer control(host, 0);
  std::string eprt;
  control.Send("220 ready\r\n").ExpectLine().Send("230 in\r\n");
  control.ExpectLine().Send("200 binary\r\n").ExpectLine().Send("213 3\r\n");
  control.ExpectLine().Send("500 PORT not understood\r\n").Do([&](int socket) {
    eprt = ReadLineFrom(socket);
    ::send(socket, "200 ok\r\n", 8, MSG_NOSIGNAL);
    ReadLineFrom(socket);  // RETR
    ::send(socket, "150 go\r\n", 8, MSG_NOSIGNAL);
    // "EPRT |1|address|port|"
    const std::size_t end = eprt.rfind('|'), start = eprt.rfind('|', end - 1);
    const std::size_t named = eprt.rfind('|', start - 1);
    const std::string to = eprt.substr(named + 1, start - named - 1);
    EXPECT_TRUE(ConnectFrom(host, to, static_cast<Port>(std::stoi(eprt.substr(start + 1))), "abc"));
  });
  control.Stall(std::chrono::milliseconds(100)).Send("226 done\r\n");
  control.ExpectLine().Send("221 bye\r\n");
  control.Start();
  FileTransferSession session;
  ASSERT_TRUE(OpenFileTransfer(session, {host, control.port()}, "u", "p"));
  session.active = true;
  std::string bytes;
  const Outcome retrieved = RetrieveFile(session, "f", Into(bytes));
  EXPECT_TRUE(retrieved) << retrieved.message;
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(eprt.rfind("EPRT |1|127.0.0.1|", 0), 0u) << eprt;
  EXPECT_TRUE(CloseFileTransfer(session));
}

// Active mode against every real server, in the clear and over TLS: random bytes up and down
// byte for byte, and a listing.
TEST(FileTransfer, MovesFilesInActiveModeWithEveryRealServer) {
  const std::string host = TestAddress();
  const std::string packages = test::UnpackedServers().string();
  TestCertificates certificates{{host}};
  const std::vector<std::string> tls = certificates.ServerOptions();
  const struct {
    const char* server;
    Security security;
    std::vector<std::string> options;
    const char* needs;
  } forms[] = {
      {"ftp", Security::Plain, {}, ""},
      {"ftp", Security::Upgrade, test::With({"--tls-required"}, tls), ""},
      {"vsftpd", Security::Upgrade, tls, "root"},
      {"pureftpd", Security::Upgrade, test::With({"--packages", packages}, tls),
       "usr/sbin/pure-ftpd"},
      {"proftpd", Security::Plain, {"--packages", packages}, "usr/sbin/proftpd"},
  };
  const std::string bytes = RandomBytes((1 << 20) + 3, 11);
  for (const auto& form : forms) {
    SCOPED_TRACE(std::string(form.server) + (form.security == Security::Plain ? "" : " over TLS"));
    const std::string needs = form.needs;
    if (needs == "root" && !test::CanSwitchUsers()) continue;
    if (!needs.empty() && needs != "root" && !test::WhyUnpackedServerCannotRun(needs).empty())
      continue;
    const bool anonymous = needs == "root";
    ScratchDirectory home;
    std::vector<std::string> options = form.options;
    if (!anonymous) options = test::With(options, {"--home", home.path().string()});
    RealServer server(form.server, host, 21, options);
    const std::string base = anonymous ? "upload/" : "";
    const auto root = (anonymous ? server.state() / "root" : home.path()) / base;
    FileTransferSession session;
    ASSERT_TRUE(OpenFileTransfer(session, {host, 21, form.security},
                                 anonymous ? "anonymous" : "telwire", "secret",
                                 {certificates.File("ca.pem")}));
    session.active = true;
    std::size_t at = 0;
    const Outcome stored = StoreFile(session, base + "up.bin", Pieces(bytes, at));
    ASSERT_TRUE(stored) << stored.message << server.Log();
    EXPECT_TRUE(ReadFile(root / "up.bin") == bytes);
    std::string down;
    const Outcome retrieved = RetrieveFile(session, base + "up.bin", Into(down));
    EXPECT_TRUE(retrieved) << retrieved.message << server.Log();
    EXPECT_TRUE(down == bytes);
    std::string listing;
    ListingForm listed;
    const Outcome list = ListDirectory(session, base, Into(listing), listed);
    EXPECT_TRUE(list) << list.message;
    EXPECT_NE(listing.find("up.bin"), std::string::npos) << listing;
    EXPECT_TRUE(CloseFileTransfer(session));
  }
}

// The entries of a folder for a walk of its tree: the folder and its parent left out, and a
// listing that names anything but a plain name inside the folder refused whole.
TEST_F(ScriptedFtp, ListsEntriesAndRefusesNamesThatLeadOutOfTheFolder) {
  const struct {
    std::string listing;
    OutcomeKind kind;
  } cases[] = {
      {"type=cdir; .\r\ntype=pdir; ..\r\ntype=file;size=3; a b\r\ntype=dir; sub\r\n",
       OutcomeKind::Ok},
      {"type=file; ok\r\ntype=file; ../x\r\n", OutcomeKind::BadReply},
      {"type=file; /etc/x\r\n", OutcomeKind::BadReply},
      {"type=file; a/../../x\r\n", OutcomeKind::BadReply},
      {"type=dir; ..\r\n", OutcomeKind::BadReply},
      {"type=file; a\\..\\x\r\n", OutcomeKind::BadReply},
      {"type=file; tab\there\r\n", OutcomeKind::BadReply},
      {"no facts here\r\n", OutcomeKind::BadReply},
  };
  std::vector<std::unique_ptr<ScriptedPeer>> data;
  Answer("211-Features:\r\n MLST type*;size*;\r\n211 End\r\n");
  for (const auto& c : cases) {
    data.push_back(std::make_unique<ScriptedPeer>(host, 0));
    data.back()->Send(c.listing).Close();
    data.back()->Start();
    Answer(PassiveReply(host, data.back()->port()));
    Answer("150 listing\r\n").Stall(std::chrono::milliseconds(50)).Send("226 done\r\n");
  }
  Answer("221 bye\r\n");
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    std::vector<ListingEntry> entries;
    const Outcome listed = ListEntries(session, "d", entries);
    EXPECT_EQ(listed.kind, c.kind) << listed.message;
    if (c.kind == OutcomeKind::Ok) {
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[0].name, "a b");
      EXPECT_EQ(entries[1].type, "dir");
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
  EXPECT_TRUE(CloseFileTransfer(session));
}

// In ASCII the wire's CR LF becomes LF also when a piece ends between them; a lone CR, also
// the file's last byte, stays; no SIZE is asked and no announced count judges the bytes.
TEST_F(ScriptedFtp, RetrievesInAsciiWithLineEndsMadeLocal) {
  ScriptedPeer data(host, 0);
  data.Send("a\r").Stall(std::chrono::milliseconds(50)).Send("\nb\rc\r\n\r");
  data.Close();
  data.Start();
  Answer("200 ascii\r\n");
  Answer(PassiveReply(host, data.port()));
  Answer("150 Opening ASCII mode data connection for f (3 bytes).\r\n")
      .Stall(std::chrono::milliseconds(150))
      .Send("226 done\r\n");
  Answer("221 bye\r\n");
  Open();
  session.ascii = true;
  std::string bytes;
  const Outcome retrieved = RetrieveFile(session, "f", Into(bytes));
  EXPECT_TRUE(retrieved) << retrieved.message;
  EXPECT_EQ(bytes, "a\nb\rc\n\r");
  EXPECT_EQ(RetrieveFile(session, "f", Into(bytes), 5).kind, OutcomeKind::BadInput);
  EXPECT_TRUE(CloseFileTransfer(session));
  EXPECT_EQ(control.Received(), "USER u\r\nPASS p\r\nTYPE A\r\nPASV\r\nRETR f\r\nQUIT\r\n");
}

TEST(ParseListingLine, ReadsTheFactsAndTakesTheNameAfterTheFirstSpace) {
  const struct {
    const char* line;
    bool read;
    const char* type;
    bool sized;
    std::uint64_t size;
    const char* modified;
    const char* name;
  } cases[] = {
      {"type=file;size=5;modify=20260101000000; a b\r\n", true, "file", true, 5, "20260101000000",
       "a b"},
      {"Type=DIR;Modify=20260101000000.5;UNIX.mode=0755;  lead", true, "dir", false, 0,
       "20260101000000.5", " lead"},
      {"type=OS.unix=slink:/x; link", true, "os.unix=slink:/x", false, 0, "", "link"},
      {"size=18446744073709551616; huge", true, "", false, 0, "", "huge"},
      {"size=12x; odd", true, "", false, 0, "", "odd"},
      {" bare", true, "", false, 0, "", "bare"},
      {"type=file;size=1;", false, "", false, 0, "", ""},
      {"type=file; ", false, "", false, 0, "", ""},
      {"type=file;novalue; x", false, "", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ListingEntry entry;
    ASSERT_EQ(ParseListingLine(c.line, entry), c.read);
    if (!c.read) continue;
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.sized, c.sized);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_EQ(entry.modified, c.modified);
    EXPECT_EQ(entry.name, c.name);
  }
}

TEST(AnnouncedByteCount, ReadsTheCountInParenthesesBeforeBytes) {
  // A count of 0 that was found differs from none found, hence the separate flag. Parentheses
  // without a number before "bytes" are passed over, as "(b)" and "(x bytes)" show, and a number
  // of 23 digits, too large for 64 bits, counts as not found.
  const struct {
    const char* reply;
    bool found;
    std::uint64_t count;
  } cases[] = {
      {"150 Opening BINARY mode data connection for a (1048576 bytes).", true, 1048576},
      {"150 Opening BINARY mode data connection for a(b) (0 bytes)", true, 0},
      {"150 Here comes (x bytes) then (12 bytes)", true, 12},
      {"150 File status okay. About to open data connection.", false, 0},
      {"150 (bytes)", false, 0},
      {"150 (99999999999999999999999 bytes)", false, 0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the 0 expected where nothing is found also shows that no partial
    // number was stored.
    std::uint64_t count = 0;
    EXPECT_EQ(AnnouncedByteCount(c.reply, count), c.found) << c.reply;
    EXPECT_EQ(count, c.count) << c.reply;
  }
}

}  // namespace
}  // namespace telwire
