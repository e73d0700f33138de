// The mailbox command over several messages, into mailboxes on disk, and its logins: against
// dovecot and scripted servers for what dovecot will not do (lone CRs, a cut).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "Cli.h"

namespace telwire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A scripted POP3 server's login as the program makes it with a server that has no CAPA.
ScriptedPeer& ScriptLogin(ScriptedPeer& peer) {
  // Each ExpectLine waits for one line of the program before the next reply goes out, so the three
  // replies after the greeting answer CAPA (refused), USER and PASS in turn. The peer comes back
  // by reference, and a test chains its own steps onto it.
  return peer.Send("+OK ready\r\n")
      .ExpectLine()
      .Send("-ERR unknown command\r\n")
      .ExpectLine()
      .Send("+OK\r\n")
      .ExpectLine()
      .Send("+OK in\r\n");
}
// What ScriptLogin's three ExpectLine calls take in. Tests put their own commands behind it and
// compare the whole with Received(), so a change to the login script has to be made here too.
const std::string kLogin = "CAPA\r\nUSER u\r\nPASS " + kPassword + "\r\n";

// POP3 ends a message with a line holding a single dot, so a line of the message that starts with
// a dot goes out with one more: ".dot\r\n" becomes "..dot\r\n". A lone CR starts no line. The
// ending ".\r\n" is left to the caller, who must put a CR LF before it when the message has no
// line end of its own.
std::string Stuffed(const std::string& message) {
  std::string wire;
  bool lineStart = true;
  for (const char c : message) {
    if (lineStart && c == '.') wire += '.';
    wire += c;
    lineStart = c == '\n';
  }
  return wire;
}

// The output with each From_ line's date taken out: "From SENDER <date>" becomes "From SENDER".
std::string WithoutDates(const std::string& mbox) {
  // The day is two characters, padded with a space below 10, as in " Thu Jan  1 00:00:00 1970".
  // The pattern eats the line end with the date, and the replacement puts it back. A date in
  // another form stays in the text and makes the comparison fail, so the form is checked too.
  static const std::regex date(
      " [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] \\d\\d:\\d\\d:\\d\\d \\d{4}\n");
  return std::regex_replace(mbox, date, "\n");
}

TEST(CliMailboxMessages, SeveralGoToStandardOutputInTheMboxForm) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 1110);
  // Lines that begin with "From " or with ">"s before it, and one that only looks like it;
  // lone CRs, NUL and 0x1A in the body, a last line without its line end.
  const std::string first =
      "Return-Path: <ann@example.org>\r\nSubject: a\r\n\r\nFrom here\r\n>From there\r\n"
      ">>From x\r\nFrom\r\n From y\r\n>From\r\n.dot\r\nlone\rCR \0 \x1A end"s;
  const std::string third = "From: b@example.org\nSubject: c\n\n>>>From deep\n";
  ScriptLogin(peer);
  // The first message has no line end, so the CR LF sent before the dot becomes its last one and
  // shows up in the expected text. The other ends in a bare LF and is followed by the dot at once.
  peer.ExpectLine().Send("+OK\r\n" + Stuffed(first) + "\r\n.\r\n");
  peer.ExpectLine().Send("+OK\r\n" + Stuffed(third) + ".\r\n");
  peer.ExpectLine().Send("+OK bye\r\n").Close();
  peer.Start();
  const ProgramResult r = Telwire({"mailbox", "pop3://u@" + host + ":1110", "--retrieve", "1,3"});
  ASSERT_EQ(r.status, 0) << Explained(r);
  // The sender in the From_ line comes from Return-Path; the other message has a From field but no
  // Return-Path, and gets MAILER-DAEMON. A line of zero or more ">" and then "From " gains one
  // ">", while "From" without the space and " From y" stay. An empty line follows each message.
  // The s suffix keeps the NUL from ending the literal.
  const std::string expected =
      "From ann@example.org\nReturn-Path: <ann@example.org>\r\nSubject: a\r\n\r\n"
      ">From here\r\n>>From there\r\n>>>From x\r\nFrom\r\n From y\r\n>From\r\n.dot\r\n"
      "lone\rCR \0 \x1A end\r\n\n"s +
      "From MAILER-DAEMON\nFrom: b@example.org\nSubject: c\n\n>>>>From deep\n\n";
  EXPECT_TRUE(WithoutDates(r.out) == expected) << r.out;
  // Numbers given one by one go straight to RETR, without a LIST or UIDL first.
  EXPECT_EQ(peer.Received(), kLogin + "RETR 1\r\nRETR 3\r\nQUIT\r\n");
}

TEST(CliMailboxMessages, ARangeOrAllTakesTheListedNumbersAndAFileTakesOne) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory messages, local;
  for (const char* name : {"1", "2", "3"})
    WriteFile(messages.path() / name, std::string("Subject: ") + name + "\r\n\r\nbody\r\n");
  RealServer pop3(
      "pop3", host, 110,
      {"--user", kUser, "--password", kPassword, "--messages", messages.path().string()});
  const std::string url = "pop3://" + kUser + "@" + host;
  const auto mbox = [](std::initializer_list<const char*> names) {
    std::string text;
    for (const char* name : names)
      text += std::string("From MAILER-DAEMON\nSubject: ") + name + "\r\n\r\nbody\r\n\n";
    return text;
  };
  // A range is cut to what the server has, so 2-9 of three messages gives 2 and 3. The order asked
  // for is kept and a number named twice comes once: 3,1-2,3 gives 3, 1, 2.
  const struct {
    std::string selection, expected;
  } cases[] = {{"2-9", mbox({"2", "3"})},
               {"all", mbox({"1", "2", "3"})},
               {"3,1-2,3", mbox({"3", "1", "2"})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    const ProgramResult r = Telwire({"mailbox", url, "--retrieve", c.selection});
    ASSERT_EQ(r.status, 0) << Explained(r);
    EXPECT_EQ(WithoutDates(r.out), c.expected);
  }
  const fs::path saved = local.path() / "m";
  const ProgramResult several =
      Telwire({"mailbox", url, "--retrieve", "1,2", "-o", saved.string()});
  EXPECT_EQ(several.status, 2) << Explained(several);
  EXPECT_NE(several.err.find("-o FILE takes one message"), std::string::npos) << several.err;
  EXPECT_FALSE(fs::exists(saved));
  // Unlike the end of a range, a number named by itself has to exist: 7 makes the run fail
  // although 2 is there.
  const ProgramResult missing = Telwire({"mailbox", url, "--retrieve", "2,7"});
  EXPECT_EQ(missing.status, 5) << Explained(missing);
}

TEST(CliMailboxMessages, HeadersPrintsTheHeaderAndAsManyBodyLinesAsAsked) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory messages;
  WriteFile(messages.path() / "1", "Subject: one\r\n\r\nfirst\r\nsecond\r\n");
  WriteFile(messages.path() / "2", "Subject: two\r\n\r\n.dot\r\n");
  RealServer pop3(
      "pop3", host, 110,
      {"--user", kUser, "--password", kPassword, "--messages", messages.path().string()});
  const std::string url = "pop3://" + kUser + "@" + host;
  // Without --lines no body line comes, just the header and its empty line. A single message is
  // printed bare, while "all" puts a From_ line before each. The ".dot" line shows that the
  // doubling of dots on the wire is taken back.
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"--headers", "1"}, "Subject: one\r\n\r\n"},
      {{"--headers", "1", "--lines", "1"}, "Subject: one\r\n\r\nfirst\r\n"},
      {{"--headers", "all", "--lines", "1"},
       "From MAILER-DAEMON\nSubject: one\r\n\r\nfirst\r\n\nFrom MAILER-DAEMON\nSubject: "
       "two\r\n\r\n.dot\r\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = {"mailbox", url};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProgramResult r = Telwire(arguments);
    ASSERT_EQ(r.status, 0) << Explained(r);
    EXPECT_EQ(WithoutDates(r.out), c.out);
  }
  const ProgramResult both = Telwire({"mailbox", url, "--headers", "1", "--retrieve", "1"});
  EXPECT_EQ(both.status, 2) << Explained(both);
}

// The files of a folder, their contents sorted.
std::vector<std::string> ContentsOf(const fs::path& folder) {
  // The order of a directory walk is unspecified and the file names are the program's own choice,
  // so contents are compared as a sorted list. A message stored twice would be in it twice.
  std::vector<std::string> contents;
  for (const auto& entry : fs::directory_iterator(folder))
    contents.push_back(ReadFile(entry.path()));
  std::sort(contents.begin(), contents.end());
  return contents;
}

std::vector<std::string> Sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A message of binary-ish CR LF lines as dovecot keeps them: NUL, 0x1A and 8-bit bytes, no
// lone CR or LF (dovecot would make them CR LF), lines that begin with dots or "From ".
std::string BinaryishMessage(unsigned seed) {
  // The C++ standard fixes the numbers this generator gives for a seed, so a seed makes the same
  // message on each run.
  std::mt19937 random(seed);
  std::string text = "Subject: " + std::to_string(seed) + "\r\n\r\nFrom the start\r\n";
  for (int line = 0; line < 300; ++line) {
    if (random() % 4 == 0) text += random() % 2 ? "." : ">From ";
    for (std::size_t n = random() % 120; n > 0; --n) {
      // CR and LF turn into NUL, so a line ends just where CR LF is added below, and NULs are more
      // frequent than chance would make them.
      char c = static_cast<char>(random());
      if (c == '\r' || c == '\n') c = '\0';
      text += c;
    }
    text += "\r\n";
  }
  return text;
}

TEST(CliMailboxStore, AMaildirFetchThenASecondRunTakesOnlyTheNewMessage) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory messages, local;
  const std::vector<std::string> stored = {BinaryishMessage(1), BinaryishMessage(2)};
  WriteFile(messages.path() / "1", stored[0]);
  WriteFile(messages.path() / "2", stored[1]);
  RealServer pop3(
      "pop3", host, 110,
      {"--user", kUser, "--password", kPassword, "--messages", messages.path().string()});
  const std::string url = "pop3://" + kUser + "@" + host;
  const fs::path maildir = local.path() / "Mail";  // made by the program, with tmp, new, cur

  const ProgramResult first = Telwire({"mailbox", url, "--maildir", maildir.string()});
  ASSERT_EQ(first.status, 0) << Explained(first);
  EXPECT_EQ(first.err, "telwire mailbox: 2 messages stored in " + maildir.string() + "\n");
  EXPECT_TRUE(ContentsOf(maildir / "new") == Sorted(stored)) << "the messages differ";
  // A Maildir message is written in tmp and then moved to new, so a file left in tmp would be an
  // unfinished delivery.
  EXPECT_TRUE(fs::is_empty(maildir / "tmp"));
  EXPECT_TRUE(fs::is_directory(maildir / "cur"));

  // A third message arrives, delivered into the server's own Maildir.
  const std::string third = BinaryishMessage(3);
  const fs::path arrived = pop3.state() / "mail" / "new" / "1999999999.M1P1.telwire";
  WriteFile(arrived, third);
  struct stat folder {};
  // The test runs as root and would own the new file. It gives the file the owner and group of the
  // server's cur folder, so that the server can handle the message as one of its own.
  ASSERT_EQ(::stat((pop3.state() / "mail" / "cur").c_str(), &folder), 0);
  ASSERT_EQ(::chown(arrived.c_str(), folder.st_uid, folder.st_gid), 0);

  // The ids kept by the first run make the program skip messages 1 and 2, and --delete-fetched
  // covers what this run fetched, not what was already there.
  const ProgramResult second =
      Telwire({"mailbox", url, "--maildir", maildir.string(), "--delete-fetched"});
  ASSERT_EQ(second.status, 0) << Explained(second);
  EXPECT_EQ(second.err, "telwire mailbox: 1 message stored in " + maildir.string() +
                            " and deleted on the server\n");
  EXPECT_TRUE(ContentsOf(maildir / "new") == Sorted({stored[0], stored[1], third}));
  EXPECT_EQ(Telwire({"mailbox", url}).out, "2\n") << "the new one deleted, the others kept";

  const ProgramResult thirdRun = Telwire({"mailbox", url, "--maildir", maildir.string(), "-s"});
  ASSERT_EQ(thirdRun.status, 0) << Explained(thirdRun);
  EXPECT_EQ(ContentsOf(maildir / "new").size(), 3u) << "nothing fetched twice";
  // One id to a line: three after the second run, two once the server no longer lists the deleted
  // message.
  const std::string ids = ReadFile(maildir / ".telwire-uidls");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 2)
      << "the deleted message's id forgotten on the next run";
}

// A server whose second message is cut: the first stays stored (and is the only one deleted),
// nothing of the second is left in the mailbox, and its id is not kept.
TEST(CliMailboxStore, AMessageCutDuringTheFetchLeavesNothingOfIt) {
  const std::string kept =
      "Return-Path: <ann@example.org>\r\n\r\nFrom me\r\n>From you\r\n\0\x1A\rx\r\n"s;
  const std::string mboxForm =
      "Return-Path: <ann@example.org>\r\n\r\n>From me\r\n>>From you\r\n\0\x1A\rx\r\n\n"s;
  // The mbox has a message in it beforehand, to show that the new one is appended and that cutting
  // off the broken one stops short of the older bytes. Its date has the form WithoutDates takes
  // out, so both sides of the comparison go through it.
  const std::string before = "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\nold\n\n";
  for (const bool maildir : {true, false}) {
    SCOPED_TRACE(maildir ? "maildir" : "mbox");
    ScratchDirectory local;
    const fs::path target = local.path() / "box";
    if (!maildir) WriteFile(target, before);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, 1110);
    ScriptLogin(peer);
    peer.ExpectLine().Send("+OK\r\n1 id-one\r\n2 ../../id-two\r\n.\r\n");
    peer.ExpectLine().Send("+OK\r\n" + Stuffed(kept) + ".\r\n");
    peer.ExpectLine().Send("+OK marked\r\n");
    // The connection closes after 100000 bytes without the ending ".\r\n". That missing line is
    // how a cut can be told from a whole message, since POP3 marks the end in no other way.
    peer.ExpectLine().Send("+OK\r\nSubject: cut\r\n\r\n" + std::string(100000, 'x')).Close();
    peer.Start();
    const ProgramResult r =
        Telwire({"mailbox", "pop3://u@" + host + ":1110", maildir ? "--maildir" : "--mbox",
                 target.string(), "--delete-fetched"});
    EXPECT_EQ(r.status, 7) << Explained(r);
    EXPECT_EQ(peer.Received(), kLogin + "UIDL\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\n");
    if (maildir) {
      EXPECT_TRUE(ContentsOf(target / "new") == std::vector<std::string>{kept});
      EXPECT_TRUE(fs::is_empty(target / "tmp"));
      EXPECT_EQ(ReadFile(target / ".telwire-uidls"), "id-one\n");
    } else {
      EXPECT_TRUE(WithoutDates(ReadFile(target)) ==
                  WithoutDates(before) + "From ann@example.org\n" + mboxForm);
      // An mbox is a single file, so its ids go into a neighbour named after it, where a Maildir
      // keeps them inside its folder.
      EXPECT_EQ(ReadFile(target.string() + ".telwire-uidls"), "id-one\n");
    }
  }
}

// Ctrl-C while a message is being written leaves nothing of it: the mbox is cut back to its
// old bytes, the Maildir's file in tmp/ is deleted.
TEST(CliMailboxStore, CtrlCDuringAMessageLeavesTheMailboxAsItWas) {
  const std::string before = "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\nold\n\n";
  for (const bool maildir : {true, false}) {
    SCOPED_TRACE(maildir ? "maildir" : "mbox");
    ScratchDirectory local;
    const fs::path target = local.path() / "box";
    if (!maildir) WriteFile(target, before);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, 1110);
    ScriptLogin(peer);
    peer.ExpectLine().Send("+OK\r\n1 one\r\n.\r\n");
    // More than the program holds before it writes, then nothing until the program is gone.
    peer.ExpectLine().Send("+OK\r\n" + std::string(300000, 'x')).ExpectLine();
    peer.Start();
    // Tells when part of the message has reached the disk. The program makes tmp itself, so exists
    // comes first: is_empty throws for a path that is not there.
    const auto written = [&](const ProgramResult&) {
      if (!maildir) return fs::file_size(target) > before.size();
      return fs::exists(target / "tmp") && !fs::is_empty(target / "tmp");
    };
    const ProgramResult r = RunAndInterrupt(kProgram,
                                            {"mailbox", "pop3://u@" + host + ":1110",
                                             maildir ? "--maildir" : "--mbox", target.string()},
                                            kWithPassword, written);
    EXPECT_EQ(r.status, -1) << "ended by the signal\n" << Explained(r);
    if (maildir) {
      EXPECT_TRUE(fs::is_empty(target / "tmp"));
      EXPECT_TRUE(fs::is_empty(target / "new"));
    } else {
      const std::string left = ReadFile(target);
      EXPECT_TRUE(left == before) << left.size() << " bytes, " << before.size() << " before";
    }
  }
}

TEST(CliMailboxStore, WithoutUidlEveryMessageIsFetchedAndALockedMboxIsRefused) {
  ScratchDirectory local;
  const fs::path mbox = local.path() / "box";
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 1110);
  ScriptLogin(peer);
  peer.ExpectLine().Send("-ERR no UIDL here\r\n");
  peer.ExpectLine().Send("+OK\r\n1 3\r\n2 3\r\n.\r\n");
  peer.ExpectLine().Send("+OK\r\na\r\n.\r\n").ExpectLine().Send("+OK\r\nb\r\n.\r\n");
  peer.ExpectLine().Send("+OK bye\r\n").Close();
  peer.Start();
  const std::string url = "pop3://u@" + host + ":1110";
  const ProgramResult r = Telwire({"mailbox", url, "--mbox", mbox.string()});
  ASSERT_EQ(r.status, 0) << Explained(r);
  EXPECT_NE(r.err.find("the server keeps no message ids (UIDL): every message is fetched"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(WithoutDates(ReadFile(mbox)), "From MAILER-DAEMON\na\r\n\nFrom MAILER-DAEMON\nb\r\n\n");
  EXPECT_FALSE(fs::exists(mbox.string() + ".telwire-uidls"));

  // A flock lock belongs to the open file, so this one stands against the program's own, and
  // opening for reading is enough to take it. It must be held until the program has ended; close
  // gives it up. The peer's script is used up by now, so the refusal can't depend on another
  // answer from the server.
  const int held = ::open(mbox.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const ProgramResult locked = Telwire({"mailbox", url, "--mbox", mbox.string()});
  ::close(held);
  EXPECT_EQ(locked.status, 3) << Explained(locked);
  EXPECT_NE(locked.err.find("is locked by another program"), std::string::npos) << locked.err;
}

}  // namespace
}  // namespace telwire::test
