// The mailbox command over several messages, into mailboxes on disk, and its logins: against
// dovecot and scripted servers for what dovecot will not do (lone CRs, a cut).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Cli.h"

namespace telwire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A scripted POP3 server's login as the program makes it.
ScriptedPeer& ScriptLogin(ScriptedPeer& peer) {
  return peer.Send("+OK ready\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK in\r\n");
}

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
  peer.ExpectLine().Send("+OK\r\n" + Stuffed(first) + "\r\n.\r\n");
  peer.ExpectLine().Send("+OK\r\n" + Stuffed(third) + ".\r\n");
  peer.ExpectLine().Send("+OK bye\r\n").Close();
  peer.Start();
  const ProgramResult r = Telwire({"mailbox", "pop3://u@" + host + ":1110", "--retrieve", "1,3"});
  ASSERT_EQ(r.status, 0) << Explained(r);
  const std::string expected =
      "From ann@example.org\nReturn-Path: <ann@example.org>\r\nSubject: a\r\n\r\n"
      ">From here\r\n>>From there\r\n>>>From x\r\nFrom\r\n From y\r\n>From\r\n.dot\r\n"
      "lone\rCR \0 \x1A end\r\n\n"s +
      "From MAILER-DAEMON\nFrom: b@example.org\nSubject: c\n\n>>>>From deep\n\n";
  EXPECT_TRUE(WithoutDates(r.out) == expected) << r.out;
  EXPECT_EQ(peer.Received(), "USER u\r\nPASS " + kPassword + "\r\nRETR 1\r\nRETR 3\r\nQUIT\r\n");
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

}  // namespace
}  // namespace telwire::test
