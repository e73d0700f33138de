/*
 * Drives the blocking POP3 client through whole conversations and checks three things after each
 * step: what the call returned, what PopLastReply says, and the exact bytes the server received.
 * Most tests script the server line by line with ScriptedPeer, while the DovecotMailbox fixture
 * runs a real server over known files. The client functions take no session argument, so a test
 * has to connect, work and quit in that order before another conversation begins. A script must be
 * complete before Start and must foresee each line the client will send, QUIT included. The last
 * test feeds one message to PopRetrieve and to RetrieveMessage and expects the same bytes from
 * both.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <climits>
#include <memory>
#include <vector>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/CommandDialogue.h"
#include "telwire/MailboxReading.h"
#include "telwire/PopSock.h"

namespace telwire {
namespace {

using test::RealServer;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::TestAddress;

// PopConnect takes no port, so a peer it is meant to reach has to listen on this one.
constexpr std::uint16_t kPop = 110;
// What a login as "u" with password "p" puts on the wire. Tests prepend it to the commands they
// expect, which also proves that nothing else was sent in between.
const std::string kLogin = "USER u\r\nPASS p\r\n";

// Greets and accepts USER and PASS; the test adds the rest of the conversation.
ScriptedPeer& AcceptLogin(ScriptedPeer& peer) {
  // The server speaks first in POP3, so the greeting goes out before any line is awaited; after
  // that each reply answers one line. The same peer is returned so that the caller can go on
  // chaining.
  return peer.Send("+OK ready\r\n")
      .ExpectLine()
      .Send("+OK user\r\n")
      .ExpectLine()
      .Send("+OK logged in\r\n");
}

// The rest of the conversation after the login: one command, its response, then QUIT.
ScriptedPeer& AnswerThenQuit(ScriptedPeer& peer, const std::string& response) {
  // The script answers exactly two lines after the login, so it suits only tests that send one
  // command and then PopQuit.
  return AcceptLogin(peer).ExpectLine().Send(response).ExpectLine().Send("+OK bye\r\n").Close();
}

TEST(PopConnect, LogsInWithUserAndPassAndStopsAtTheFirstRefusal) {
  struct Case {
    const char* name;
    std::string greeting, userReply, passReply;
    // 0 marks a login that succeeds, since the real handle is not known beforehand. The negative
    // values are compared as they stand: -2 for a bad or absent greeting, -3 for a refused USER or
    // PASS.
    SocketHandle result;
    std::string lastReply, sent;
  } const cases[] = {
      {"logged in", "+OK ready", "+OK user", "+OK welcome", 0, "+OK welcome", kLogin},
      {"greeting refused", "-ERR busy", "", "", -2, "-ERR busy", ""},
      {"greeting missing", "", "", "", -2, "", ""},
      {"user refused", "+OK ready", "-ERR who?", "", -3, "-ERR who?", "USER u\r\n"},
      {"password refused", "+OK ready", "+OK user", "-ERR [AUTH] no", -3, "-ERR [AUTH] no", kLogin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, kPop);
    // An empty string leaves its step out of the script. With no greeting the peer closes at once,
    // which has to give -2 and an empty last reply; with no passReply the script ends after the
    // refused USER.
    if (!c.greeting.empty()) peer.Send(c.greeting + "\r\n");
    if (!c.userReply.empty()) peer.ExpectLine().Send(c.userReply + "\r\n");
    if (!c.passReply.empty()) peer.ExpectLine().Send(c.passReply + "\r\n");
    // QUIT gets an answer only after a good login. In the refused cases the comparison of Received
    // with c.sent shows that the client sends no QUIT.
    if (c.result == 0) peer.ExpectLine().Send("+OK bye\r\n");
    peer.Close();
    peer.Start();
    const SocketHandle socket = PopConnect(host, "u", "p");
    if (c.result == 0) {
      EXPECT_GT(socket, 0);
      EXPECT_EQ(PopLastReply(), c.lastReply);
      PopQuit();
      // The last reply outlives the connection: it can still be read after PopQuit has closed the
      // socket.
      EXPECT_EQ(PopLastReply(), "+OK bye");
      EXPECT_EQ(peer.Received(), c.sent + "QUIT\r\n");
    } else {
      EXPECT_EQ(socket, c.result);
      EXPECT_EQ(PopLastReply(), c.lastReply);
      EXPECT_EQ(peer.Received(), c.sent);
    }
  }
}

// Nobody listens on the fresh address, and names under .invalid are reserved never to resolve. A
// refused connection and a failed lookup must look the same to the caller: -1 and one fixed
// sentence instead of a server reply.
TEST(PopConnect, SaysPlainlyWhenTheServerIsNotReached) {
  for (const std::string& host : {TestAddress(), std::string("no-such-host.invalid")}) {
    EXPECT_EQ(PopConnect(host, "u", "p"), -1) << host;
    EXPECT_EQ(PopLastReply(), "The POP3 server could not be reached") << host;
  }
}

TEST(PopConnect, RefusesALineBreakInTheUserOrPasswordBeforeSendingAnything) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kPop);  // listens, but must never be reached
  // A line break inside an argument would end the command early and turn the rest into a command
  // of its own: "u\r\nDELE 1" would send USER u and then DELE 1. A lone CR or a lone LF is refused
  // too.
  const std::string refused[][3] = {
      {"u\r\nDELE 1", "p", "The user name holds a line break"},
      {"u", "p\nDELE 1", "The password holds a line break"},
      {"u\r", "p", "The user name holds a line break"},
  };
  for (const auto& [user, password, why] : refused) {
    // The result is the one a refused login gives, so only PopLastReply tells the two apart.
    EXPECT_EQ(PopConnect(host, user, password), -3) << why;
    EXPECT_EQ(PopLastReply(), why);
  }
  EXPECT_FALSE(peer.Connected());
}

TEST(PopMessageCount, ReadsTheCountAfterTheFirstBlanks) {
  struct Case {
    std::string reply;
    // -1 means there is no count to read: a refusal, an empty reply, or "+OK" with no blank after
    // it. Once a blank follows, missing digits give 0, and digits are read up to the first other
    // character, so "3x" gives 3. Larger numbers stop at INT32_MAX; 12345678901234567890 would not
    // even fit a signed 64-bit integer.
    std::int32_t count;
  } const cases[] = {
      {"+OK 2 320", 2},
      {"+OK 7", 7},
      {"+OK    12  4096", 12},
      {"+OK   ", 0},
      {"+OK x5 10", 0},
      {"+OK 3x 10", 3},
      {"+OK", -1},
      {"-ERR no mailbox", -1},
      {"", -1},
      {"+OK 2147483647 1", INT32_MAX},
      {"+OK 2147483648 1", INT32_MAX},
      {"+OK 123456789012 1", INT32_MAX},
      {"+OK 12345678901234567890 1", INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, kPop);
    // The empty reply still goes out as a bare CR LF. The client therefore reads an empty line
    // here, not a closed connection.
    AnswerThenQuit(peer, c.reply + "\r\n");
    peer.Start();
    ASSERT_GT(PopConnect(host, "u", "p"), 0);
    EXPECT_EQ(PopMessageCount(), c.count);
    EXPECT_EQ(PopLastReply(), c.reply);
    PopQuit();
    EXPECT_EQ(peer.Received(), kLogin + "STAT\r\nQUIT\r\n");
  }
}

TEST(PopRetrieve, GivesTheMessageAsStoredAndLeavesTheDialogueInStep) {
  struct Case {
    const char* name;
    std::string response;  // to "RETR 1"
    // The text expected has CR LF after each line even where the server sent a bare LF, and one
    // leading dot less on stuffed lines: "..." becomes ".." and ".y" becomes "y". The final dot is
    // not part of it.
    std::string text, lastReply;
  } const cases[] = {
      {"header, empty line, body",
       "+OK 40 octets\r\nSubject: hi\r\nFrom: a@b\r\n\r\nline one\r\n\r\nline three\r\n.\r\n",
       "Subject: hi\r\nFrom: a@b\r\n\r\nline one\r\n\r\nline three\r\n", "+OK 40 octets"},
      {"leading dots unstuffed once", "+OK\r\nS: x\r\n\r\n..\r\n...\r\n..x\r\n.y\r\na.b\r\n.\r\n",
       "S: x\r\n\r\n.\r\n..\r\n.x\r\ny\r\na.b\r\n", "+OK"},
      {"bare LF lines and 8-bit bytes", "+OK\nS: \xe9t\xe9\n\n\x80\xff\x01\n.\n",
       "S: \xe9t\xe9\r\n\r\n\x80\xff\x01\r\n", "+OK"},
      {"header lines only", "+OK\r\nS: x\r\nT: y\r\n.\r\n", "S: x\r\nT: y\r\n", "+OK"},
      {"empty message", "+OK 0 octets\r\n.\r\n", "", "+OK 0 octets"},
      {"no such message", "-ERR no such message\r\n", "", "-ERR no such message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, kPop);
    // After the message, STAT must read its own reply: nothing of the message is left over.
    AcceptLogin(peer)
        .ExpectLine()
        .Send(c.response)
        .ExpectLine()
        .Send("+OK 1 40\r\n")
        .ExpectLine()
        .Send("+OK bye\r\n")
        .Close();
    peer.Start();
    ASSERT_GT(PopConnect(host, "u", "p"), 0);
    EXPECT_EQ(PopRetrieve(1), c.text);
    EXPECT_EQ(PopLastReply(), c.lastReply);
    EXPECT_EQ(PopMessageCount(), 1);
    PopQuit();
    EXPECT_EQ(peer.Received(), kLogin + "RETR 1\r\nSTAT\r\nQUIT\r\n");
  }
}

TEST(PopRetrieve, FindsTheFinalDotWhereverTheReceivesCutIt) {
  // Joined together, the blocks of an entry form a valid reply to RETR; only the cuts between them
  // differ. The end has to be recognised when CR, LF and the dot arrive in separate receives.
  const std::vector<std::vector<std::string>> splits = {
      {"+OK\r\nS: x\r\n.\r", "\n"},           {"+OK\r\nS: x\r\n.", "\r\n"},
      {"+OK\r\nS: x\r\n", ".", "\r", "\n"},   {"+OK\r\nS: x\r", "\n.\r\n"},
      {"+OK\r\nS: x\r\n.", ".\r\n.\r", "\n"},
  };
  for (const auto& blocks : splits) {
    SCOPED_TRACE(::testing::PrintToString(blocks));
    // Only the last entry carries a stuffed line. Its first block ends in "." and the next begins
    // with ".", so the wire holds ".." and then the final ".", and the message keeps one line with
    // a single dot.
    const bool stuffed = blocks.size() == 3 && blocks[1] == ".\r\n.\r";
    const std::string host = TestAddress();
    ScriptedPeer peer(host, kPop);
    AcceptLogin(peer).ExpectLine().SendBlocks(blocks).ExpectLine().Send("+OK bye\r\n").Close();
    peer.Start();
    ASSERT_GT(PopConnect(host, "u", "p"), 0);
    EXPECT_EQ(PopRetrieve(1), stuffed ? "S: x\r\n.\r\n" : "S: x\r\n");
    PopQuit();
    EXPECT_EQ(peer.Received(), kLogin + "RETR 1\r\nQUIT\r\n");
  }
}

// The client passes the number on unchecked, so -5 reaches the server as "RETR -5" and the refusal
// is the server's. Either refusal gives an empty text and leaves the connection usable for the
// next command.
TEST(PopRetrieve, SendsTheNumberInDecimalAndQuitClosesEvenWhenRefused) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kPop);
  AcceptLogin(peer)
      .ExpectLine()
      .Send("-ERR no\r\n")
      .ExpectLine()
      .Send("-ERR no\r\n")
      .ExpectLine()
      .Send("-ERR not now\r\n")
      .Close();
  peer.Start();
  // Taken once the peer is set up, so that what it already holds open belongs to the baseline.
  const int before = test::OpenDescriptorCount();
  ASSERT_GT(PopConnect(host, "u", "p"), 0);
  EXPECT_EQ(PopRetrieve(-5), "");
  EXPECT_EQ(PopRetrieve(INT32_MAX), "");
  PopQuit();
  EXPECT_EQ(PopLastReply(), "-ERR not now");
  // The peer's script ends only once the client has closed its side.
  EXPECT_EQ(peer.Received(), kLogin + "RETR -5\r\nRETR 2147483647\r\nQUIT\r\n");
  EXPECT_EQ(test::OpenDescriptorCount(), before) << "a refused QUIT left the connection open";
}

TEST(PopRetrieve, EndsWithTheTextSoFarWhenTheConnectionIsCut) {
  struct Case {
    const char* name;
    std::string sent;  // after the positive reply, before the cut
    bool reset;
    std::string text;
    std::string lastReply;  // a close leaves the reply to RETR, a reset says what happened
  } const cases[] = {
      {"closed after a line", "S: x\r\n\r\nbody\r\n", false, "S: x\r\n\r\nbody\r\n", "+OK"},
      {"closed mid-line", "S: x\r\n\r\nbo", false, "S: x\r\n\r\nbo\r\n", "+OK"},
      {"closed after empty lines", "S: x\r\n\r\n\r\n", false, "S: x\r\n\r\n\r\n", "+OK"},
      {"closed at once", "", false, "", "+OK"},
      {"reset after a line", "S: x\r\n", true, "S: x\r\n", "The connection broke off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, kPop);
    // The pause lets the client take in the bytes before the cut. A TCP reset can discard data
    // that the receiver has not read yet, and the text expected in the reset case would then be
    // lost.
    AcceptLogin(peer).ExpectLine().Send("+OK\r\n" + c.sent).Stall(std::chrono::milliseconds(50));
    if (c.reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    peer.Start();
    ASSERT_GT(PopConnect(host, "u", "p"), 0);
    // A line cut in the middle is kept and given a line end: "bo" comes back as "bo\r\n".
    EXPECT_EQ(PopRetrieve(1), c.text);
    EXPECT_EQ(PopLastReply(), c.lastReply);
    PopQuit();
    peer.Received();
  }
}

TEST(PopRetrieve, CutsOffAMessageLargerThan256MiB) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kPop);
  // 4 KiB lines, so the cap falls inside a line, and one line more than fits.
  const std::string line = std::string(4094, 'x') + "\r\n";
  // 256 MiB divided by 4096 bytes is 65536 lines, and one is added to pass the limit, which makes
  // 65537.
  const std::size_t lines = (std::size_t{256} << 20) / line.size() + 1;
  AcceptLogin(peer).ExpectLine().Send("+OK\r\n").Do([&line, lines](int socket) {
    std::string block;
    for (int i = 0; i < 256; ++i) block += line;
    // Lines go out in blocks of 256, so the loop runs 257 times and sends 65792 lines, with no
    // final dot. The client has to stop at the limit by itself.
    for (std::size_t sent = 0; sent < lines; sent += 256) {
      // Once the client gives up and closes, send fails. MSG_NOSIGNAL turns that into a return
      // value, where SIGPIPE would end the whole test process.
      if (::send(socket, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  peer.Close();
  peer.Start();
  ASSERT_GT(PopConnect(host, "u", "p"), 0);
  const std::string text = PopRetrieve(1);
  // 65536 lines of 4096 bytes, which is exactly 256 MiB: what fitted is returned, and only
  // kTooMuchReply tells the caller that the message was longer.
  EXPECT_EQ(text.size(), (lines - 1) * line.size());
  EXPECT_EQ(PopLastReply(), kTooMuchReply);
  PopQuit();
  peer.Received();
}

TEST(PopRetrieve, TakesCtrlZAsAByteOfTheMessageAndStaysInStep) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kPop);
  // The line that begins with 0x1A arrives at the start of a receive of its own.
  AcceptLogin(peer).ExpectLine().SendBlocks({"+OK\r\nS: x\r\n\r\n",
                                             "\x1A"
                                             "zap\r\n\x1A\r\n.\r\n"});
  peer.ExpectLine().Send("+OK bye\r\n").Close();
  peer.Start();
  ASSERT_GT(PopConnect(host, "u", "p"), 0);
  EXPECT_EQ(PopRetrieve(1),
            "S: x\r\n\r\n\x1A"
            "zap\r\n\x1A\r\n");
  PopQuit();
  EXPECT_EQ(PopLastReply(), "+OK bye") << "the reply to QUIT was read in step";
  EXPECT_EQ(peer.Received(), kLogin + "RETR 1\r\nQUIT\r\n");
}

// dovecot's POP3 server with a maildir of known messages; it byte-stuffs lines that begin with
// a dot and sends every byte of the stored message as it is.
class DovecotMailbox : public ::testing::Test {
 protected:
  // Holds the lines that stuffing could damage, among them a lone dot that would end the reply if
  // it were sent unstuffed, and bytes above 0x7F.
  static inline const std::string kFirst =
      "From: a@localhost\r\nSubject: dots and bytes\r\n\r\n"
      ".\r\n..\r\n.leading dot\r\n..two dots\r\nnot.first\r\n"
      "caf\xe9 \x80\xff\x7f\r\n\r\nlast line\r\n";

  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test gets to use server_ while it is still
    // null.
    if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
    test::WriteFile(messages_.path() / "1", kFirst);
    test::WriteFile(messages_.path() / "2", "Subject: two\r\n\r\nb\r\n");
    test::WriteFile(messages_.path() / "3", "Subject: three\r\n\r\nc\r\n");
    server_ = std::make_unique<RealServer>(
        "pop3", host_, kPop,
        std::vector<std::string>{"--user", "demo", "--password", "secret", "--messages",
                                 messages_.path().string()});
  }

  const std::string host_ = TestAddress();
  ScratchDirectory messages_;
  // Declared last and so destroyed first: the server goes before the directory it reads from.
  std::unique_ptr<RealServer> server_;
};

TEST_F(DovecotMailbox, GivesTheCountAndMessageOneAsStoredAndDeletesNothing) {
  // The second reading must find the same three messages, which shows that retrieving and quitting
  // in the first one removed nothing.
  for (int reading = 1; reading <= 2; ++reading) {
    SCOPED_TRACE("reading " + std::to_string(reading));
    ASSERT_GT(PopConnect(host_, "demo", "secret"), 0) << PopLastReply() << server_->Log();
    EXPECT_EQ(PopMessageCount(), 3);
    EXPECT_EQ(PopRetrieve(1), kFirst);
    // One past the last message. Only the "-ERR " prefix is checked, because the wording belongs
    // to the server.
    EXPECT_EQ(PopRetrieve(4), "");
    EXPECT_EQ(PopLastReply().rfind("-ERR ", 0), 0u) << PopLastReply();
    PopQuit();
  }
}

TEST_F(DovecotMailbox, AWrongPasswordShowsTheServersRefusal) {
  EXPECT_EQ(PopConnect(host_, "demo", "wrong"), -3);
  EXPECT_EQ(PopLastReply(), "-ERR [AUTH] Authentication failed.");
}

}  // namespace
}  // namespace telwire

namespace telwire {
namespace {

// The window's client and the face read a message by one rule: for a message whose lines end
// in CR LF, the text PopRetrieve gives is the bytes RetrieveMessage gives its sink.
TEST(PopRetrieve, ReadsAMessageAsTheFaceDoes) {
  for (const std::string stored :
       {"", "S: x\r\n\r\nbody\r\n", "..\r\n...\r\n..x\r\n.y\r\na.b\r\n", "\r\n\r\n.\x01\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(stored));
    std::string sent;  // byte-stuffed, as the server sends it (RFC 1939 3)
    for (std::size_t at = 0; at < stored.size();) {
      // Each line of a stored text must end in CR LF. Without one, find would give npos, and
      // adding 2 wraps round to 1. For "..\r\n" at 0 the end is 4, and "...\r\n" is sent.
      const std::size_t end = stored.find("\r\n", at) + 2;
      if (stored[at] == '.') sent += '.';
      sent.append(stored, at, end - at);
      at = end;
    }
    const std::string response = "+OK\r\n" + sent + ".\r\n";
    const std::string host = TestAddress();
    std::string window, face;
    {
      // The block ends the first peer before the second conversation is set up.
      ScriptedPeer peer(host, kPop);
      AnswerThenQuit(peer, response).Start();
      ASSERT_GT(PopConnect(host, "u", "p"), 0);
      window = PopRetrieve(1);
      PopQuit();
    }
    // OpenMailbox takes the port with the address, so this peer need not use the port that
    // PopConnect is tied to.
    ScriptedPeer peer(host, 1110);
    AnswerThenQuit(peer, response).Start();
    MailboxSession session;
    ASSERT_TRUE(OpenMailbox(session, {host, 1110}, "u", "p"));
    // The sink appends, so the comparison does not depend on how the bytes are divided among its
    // calls.
    const Outcome read = RetrieveMessage(session, 1, [&](std::string_view bytes) {
      face.append(bytes);
      return true;
    });
    EXPECT_TRUE(read) << read.message;
    std::size_t deleted = 0;
    CloseMailbox(session, deleted);
    // Both are held against the stored text and not just against each other, so a mistake that the
    // two readers share would still show.
    EXPECT_EQ(window, stored);
    EXPECT_EQ(face, stored);
  }
}

}  // namespace
}  // namespace telwire
