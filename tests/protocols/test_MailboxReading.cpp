// The POP3 sessions of the face against dovecot on its usual port and another, and against
// scripted servers for what a real one will not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/MailboxReading.h"

namespace telwire {
namespace {

using test::RealServer;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::TestAddress;
using test::WriteFile;

// A message of random bytes in CR LF lines (0x1A, NUL and 8-bit bytes among them, many lines
// beginning with one or two dots, some empty).
std::string RandomMessage(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  // The header and its blank line come first, so the random lines are body only.
  std::string text = "Subject: random " + std::to_string(size) + "\r\n\r\n";
  // The text is not cut to size: it grows by whole lines until it reaches the size, so it may be
  // longer and does end in CR LF. For size 40 the header takes 22 bytes and at least one line
  // follows.
  while (text.size() < size) {
    // With no bytes drawn after it, a single dot makes a line of "." alone, which would end the
    // message early if either side left out the stuffing.
    if (random() % 3 == 0) text += random() % 2 ? "." : "..";
    for (std::size_t n = random() % 200; n > 0; --n) {
      char c = static_cast<char>(random() % 256);
      // A stray CR or LF would make a line end other than CR LF, so both become 0x1A.
      if (c == '\r' || c == '\n') c = '\x1A';
      text += c;
    }
    text += "\r\n";
  }
  return text;
}

// The sink adds to what the string already holds, so callers hand in an empty one, and the string
// must outlive the sink. Returning true says that the piece was taken.
ByteSink Into(std::string& bytes) {
  return [&bytes](std::string_view piece) {
    bytes.append(piece);
    return true;
  };
}

// The mailbox is listed, read and reduced by one message, then opened again to see that the
// deletion lasted.
TEST(Mailbox, ListsRetrievesAndDeletesWithDovecotOnAnyPort) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  for (const Port port : {Port{110}, Port{1110}}) {
    SCOPED_TRACE(port);
    const std::string host = TestAddress(port);
    ScratchDirectory stored;
    std::vector<std::string> messages;
    // The sizes run from a few lines to 2 MiB, so the largest message has to arrive in many reads.
    // The braces give one type to all three, as the loop needs.
    for (const std::size_t size : {std::size_t{40}, std::size_t{5000}, std::size_t{2} << 20}) {
      messages.push_back(RandomMessage(size, static_cast<unsigned>(size + port)));
      // The file is named after the count once the message has been added, so the names run 1, 2,
      // 3 and follow the order in the vector.
      WriteFile(stored.path() / std::to_string(messages.size()), messages.back());
    }
    RealServer dovecot("pop3", host, port,
                       {"--port", std::to_string(port), "--user", "demo", "--password", "secret",
                        "--messages", stored.path().string()});
    MailboxSession session;
    const Outcome opened = OpenMailbox(session, {host, port}, "demo", "secret");
    ASSERT_TRUE(opened) << opened.message << dovecot.Log();
    std::vector<MessageSize> sizes;
    ASSERT_TRUE(ListMessages(session, sizes));
    ASSERT_EQ(sizes.size(), messages.size());
    std::vector<MessageId> ids;
    ASSERT_TRUE(ListMessageIds(session, ids));
    ASSERT_EQ(ids.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sizes[i].number, static_cast<std::int32_t>(i + 1));
      // The size listed is that of the stored bytes, without the dots that stuffing adds on the
      // way.
      EXPECT_EQ(sizes[i].size, messages[i].size());
      EXPECT_FALSE(ids[i].id.empty());
      std::string message;
      ASSERT_TRUE(RetrieveMessage(session, sizes[i].number, Into(message)));
      // Only the number is reported on a difference, as printing 2 MiB of random bytes would help
      // no one.
      EXPECT_TRUE(message == messages[i]) << "message " << i + 1 << " differs";
    }
    EXPECT_NE(ids[0].id, ids[1].id);
    // DELE only marks the message. The server removes it at QUIT, which CloseMailbox sends, so the
    // count is known only then.
    ASSERT_TRUE(MarkForDeletion(session, 2));
    std::size_t deleted = 0;
    ASSERT_TRUE(CloseMailbox(session, deleted));
    EXPECT_EQ(deleted, 1u);

    // The same session object is opened a second time after its close. Message numbers are given
    // out anew for each session, so the ids are what tell the messages apart: the former third is
    // now number 2 but keeps its id.
    ASSERT_TRUE(OpenMailbox(session, {host, port}, "demo", "secret"));
    std::vector<MessageId> left;
    ASSERT_TRUE(ListMessageIds(session, left));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, ids[0].id);
    EXPECT_EQ(left[1].id, ids[2].id);
    EXPECT_TRUE(CloseMailbox(session, deleted));
    // deleted still held 1 from the first close, so this shows that it is set even when nothing
    // was marked.
    EXPECT_EQ(deleted, 0u);
  }
}

// One server and one stored message serve both ways: the upgrade by STLS on the port chosen, and
// TLS from the first byte on 995.
TEST(Mailbox, ReadsOverStlsAndPop3s) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  test::TestCertificates certificates{{host}};
  ScratchDirectory stored;
  const std::string message = RandomMessage(100 * 1024, 7);
  WriteFile(stored.path() / "1", message);
  std::vector<std::string> options = {"--port",     "1110",   "--user",     "demo",
                                      "--password", "secret", "--messages", stored.path().string()};
  for (const std::string& option : certificates.ServerOptions()) options.push_back(option);
  RealServer dovecot("pop3", host, 1110, options);
  // The test's own authority has to be named, or the server's certificate would not be accepted.
  const TlsOptions tls{certificates.File("ca.pem")};
  for (const ServerAddress& address : {ServerAddress{host, 1110, Security::Upgrade},
                                       ServerAddress{host, 995, Security::Implicit}}) {
    SCOPED_TRACE(address.port);
    MailboxSession session;
    const Outcome opened = OpenMailbox(session, address, "demo", "secret", tls);
    ASSERT_TRUE(opened) << opened.message << dovecot.Log();
    std::string retrieved;
    ASSERT_TRUE(RetrieveMessage(session, 1, Into(retrieved)));
    // At 100 KB the message is larger than the 16 KB a TLS record can carry, so it has to be put
    // together from several.
    EXPECT_TRUE(retrieved == message) << "the message differs";
    std::size_t deleted = 0;
    EXPECT_TRUE(CloseMailbox(session, deleted));
  }
}

TEST(Mailbox, TopGivesTheHeaderAndTheFirstBodyLinesWithDovecot) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory stored;
  // The header holds control bytes and 0xFF, which must come through unchanged, and it includes
  // the blank line that ends it.
  const std::string header = "Subject: top\r\nX-Bytes: \x1A\x01\xff\r\n\r\n";
  const std::string body = "..one\r\ntwo\r\n\r\nfour\r\n";
  WriteFile(stored.path() / "1", header + body);
  RealServer dovecot("pop3", host, 1110,
                     {"--port", "1110", "--user", "demo", "--password", "secret", "--messages",
                      stored.path().string()});
  MailboxSession session;
  ASSERT_TRUE(OpenMailbox(session, {host, 1110}, "demo", "secret")) << dovecot.Log();
  // With 0 lines the header and its blank line come alone, with 2 the first two body lines are
  // added, and 100, more than the four there are, gives the whole message. "..one" keeps both
  // dots, as the third one added on the wire must be taken off again.
  const struct {
    std::uint32_t lines;
    std::string expected;
  } cases[] = {{0, header}, {2, header + "..one\r\ntwo\r\n"}, {100, header + body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string top;
    ASSERT_TRUE(RetrieveHeaders(session, 1, c.lines, Into(top)));
    EXPECT_EQ(top, c.expected);
  }
  // Number 9 does not exist. The refusal leaves the session usable, which the close below
  // confirms.
  std::string none;
  const Outcome missing = RetrieveHeaders(session, 9, 0, Into(none));
  EXPECT_EQ(missing.kind, OutcomeKind::RefusedByServer);
  std::size_t deleted = 0;
  EXPECT_TRUE(CloseMailbox(session, deleted));
}

TEST(Mailbox, LogsInWithSaslPlainWhereDovecotOffersIt) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  const std::string host = TestAddress();
  ScratchDirectory stored;
  WriteFile(stored.path() / "1", "Subject: s\r\n\r\nbody\r\n");
  RealServer dovecot("pop3", host, 1110,
                     {"--port", "1110", "--user", "demo", "--password", "secret", "--messages",
                      stored.path().string()});
  // Both ways of logging in run against the same server, each with the right password and then, on
  // the same session object, with a wrong one. A refusal must be reported alike whether it answers
  // AUTH or PASS.
  for (const MailboxLogin login : {MailboxLogin::SaslPlain, MailboxLogin::UserPass}) {
    MailboxSession session;
    const Outcome opened = OpenMailbox(session, {host, 1110}, "demo", "secret", {}, login);
    ASSERT_TRUE(opened) << opened.message << dovecot.Log();
    std::vector<MessageSize> sizes;
    ASSERT_TRUE(ListMessages(session, sizes));
    EXPECT_EQ(sizes.size(), 1u);
    std::size_t deleted = 0;
    EXPECT_TRUE(CloseMailbox(session, deleted));
    const Outcome wrong = OpenMailbox(session, {host, 1110}, "demo", "wrong", {}, login);
    EXPECT_EQ(wrong.kind, OutcomeKind::RefusedByServer);
  }
}

TEST(Mailbox, CapaOffersSaslReadsTheSaslLineAlone) {
  // The line counts when its first word is SASL and one of the words after it is the mechanism,
  // whatever their case and however many spaces lie between. PLAIN as a capability of its own, a
  // longer word such as PLAINX and a line called X-SASL do not count, nor does SASL with no
  // mechanism after it.
  const struct {
    std::vector<std::string> capabilities;
    bool plain;
  } cases[] = {
      {{"TOP", "UIDL", "SASL PLAIN"}, true},
      {{"SASL LOGIN plain CRAM-MD5"}, true},
      {{"sasl  PLAIN"}, true},
      {{"SASL LOGIN", "PLAIN"}, false},
      {{"SASL PLAINX", "X-SASL PLAIN"}, false},
      {{"USER", "SASL"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.capabilities));
    EXPECT_EQ(CapaOffersSasl(c.capabilities, "PLAIN"), c.plain);
  }
}

// --- scripted servers ------------------------------------------------------------------------

const std::string kLogin = "USER u\r\nPASS p\r\n";

// The fixture lays down the start of a session, and each test adds its replies before calling
// Open(), which starts the peer and logs in. After that the session's calls must come in the order
// of the script.
class ScriptedPop : public ::testing::Test {
 protected:
  // The host is declared before the peer because members are initialised in this order and the
  // peer is built from it.
  const std::string host = TestAddress();
  ScriptedPeer peer{host, 1110};
  MailboxSession session;

  // The three replies are the greeting and the answers to USER and PASS.
  ScriptedPop() {
    peer.Send("+OK ready\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK in\r\n");
  }
  // Waits for one command and then answers it. The peer is returned so that Close() can be chained
  // on.
  ScriptedPeer& Answer(const std::string& reply) { return peer.ExpectLine().Send(reply); }
  void Open() {
    peer.Start();
    // A failed ASSERT here leaves Open() only, and the test itself goes on.
    ASSERT_TRUE(OpenMailbox(session, {host, 1110}, "u", "p"));
  }
};

TEST_F(ScriptedPop, GivesTheMessageWithItsLineEndsUnstuffedWhereverTheBlocksEnd) {
  // In the third case LF alone ends the lines: ".." gives ".", while ".\r." is not the end,
  // because its CR has no LF behind it, and just loses its first dot. The fourth parts a stuffed
  // dot from its twin: the first block ends in ".", the next begins with one, and together they
  // give a single ".". Elsewhere the final dot and its CR LF arrive in separate blocks. The last
  // is an empty message, where the dot follows the status line at once.
  const struct {
    std::vector<std::string> blocks;
    std::string message;
  } cases[] = {
      {{"+OK\r\nA\nB\r\nC\rD\r\n..x\r\n.\r\n"}, "A\nB\r\nC\rD\r\n.x\r\n"},
      {{"+OK\r\nA\r\n.", "\r", "\n"}, "A\r\n"},
      {{"+OK\nA\n..\n.\r.\n", ".\n"}, "A\n.\n\r.\n"},
      {{std::string("+OK\r\n\x1A\0\r\n.", 10), ".\r\n.", "\r\n"},
       std::string("\x1A\0\r\n.\r\n", 7)},
      {{"+OK\r\n.\r\n"}, ""},
  };
  // All the replies are queued before Open(), and the loop below must ask for the messages in the
  // same order. The script does not look at the number, so asking for 1 each time will do.
  for (const auto& c : cases) {
    peer.ExpectLine().SendBlocks(c.blocks);
  }
  Answer("+OK bye\r\n").Close();
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.blocks));
    std::string message;
    ASSERT_TRUE(RetrieveMessage(session, 1, Into(message)));
    EXPECT_EQ(message, c.message);
  }
  std::size_t deleted = 0;
  EXPECT_TRUE(CloseMailbox(session, deleted));
}

TEST_F(ScriptedPop, AMessageCutBeforeItsFinalDotIsNoMessageInTheClear) {
  // The reply stops in the middle of a line. The octet count in the status line is no substitute
  // for the final dot.
  peer.ExpectLine().Send("+OK 100 octets\r\nSubject: cut\r\n\r\nhalf a").Close();
  Open();
  std::string message;
  const Outcome retrieved = RetrieveMessage(session, 1, Into(message));
  EXPECT_EQ(retrieved.kind, OutcomeKind::BrokeOff);
  EXPECT_FALSE(session.server.open) << "nothing more is read after a cut message";
  std::size_t deleted = 0;
  // Closing a session that is no longer open succeeds here, where no message was marked for
  // deletion.
  EXPECT_TRUE(CloseMailbox(session, deleted));
}

TEST_F(ScriptedPop, TopIsRefusedByAServerWithoutItAndCutLikeAMessage) {
  // The first TOP is refused on the status line, so no final dot is awaited and the connection
  // stays in use for the second one.
  Answer("-ERR unknown command\r\n");
  peer.ExpectLine().Send("+OK\r\nSubject: cut\r\n").Close();
  Open();
  std::string top;
  const Outcome refused = RetrieveHeaders(session, 1, 5, Into(top));
  EXPECT_EQ(refused.kind, OutcomeKind::RefusedByServer);
  EXPECT_EQ(refused.serverReply, "-ERR unknown command");
  EXPECT_EQ(RetrieveHeaders(session, 1, 0, Into(top)).kind, OutcomeKind::BrokeOff);
  EXPECT_FALSE(session.server.open);
  // After the refusal the client sends no other command in place of TOP, such as a RETR for the
  // whole message.
  EXPECT_EQ(peer.Received(), kLogin + "TOP 1 5\r\nTOP 1 0\r\n");
}

TEST_F(ScriptedPop, ListsNumbersWithSizesAndIds) {
  Answer("+OK 2 messages\r\n1 120\r\n2 3400\r\n.\r\n");
  Answer("+OK\r\n1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n.\r\n");
  // The third listing has a bad line in its middle, with the final dot still to come after it.
  Answer("+OK\r\n1 120\r\nnot a listing\r\n.\r\n");
  Answer("+OK bye\r\n").Close();
  Open();
  std::vector<MessageSize> sizes;
  ASSERT_TRUE(ListMessages(session, sizes));
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[1].number, 2);
  EXPECT_EQ(sizes[1].size, 3400u);
  std::vector<MessageId> ids;
  ASSERT_TRUE(ListMessageIds(session, ids));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1].id, "QhdPYR:00WBw1Ph7x7");
  // The bad line spoils the listing, but it is read to its dot all the same. Otherwise the rest
  // would be taken for the reply to QUIT below.
  EXPECT_EQ(ListMessages(session, sizes).kind, OutcomeKind::BadReply);
  std::size_t deleted = 0;
  EXPECT_TRUE(CloseMailbox(session, deleted)) << "the session stayed in step";
  EXPECT_EQ(peer.Received(), kLogin + "LIST\r\nUIDL\r\nLIST\r\nQUIT\r\n");
}

// A server listing without end is stopped at the session's caps (lowered here), and an id
// that is not of RFC 1939's form (a terminal's escape, say) is no id.
TEST(Mailbox, ListingsStopAtTheirCapsAndIdsMustBePrintable) {
  const std::string id70(70, 'i');
  // The caps are 3 lines and 100 bytes. The final dot is not counted as a line, so three entries
  // pass and a fourth stops the listing. With 70-character ids a line has 72 bytes: one fits, and
  // the second passes 100 before the line cap is reached. An id may have 70 characters but not 71,
  // and an escape byte in it is refused.
  const struct {
    const char* name;
    bool uidl;
    std::string listing;  // after "+OK"; no final "." unless given
    OutcomeKind kind;
    std::string message;
  } cases[] = {
      {"three lines, the cap", false, "1 1\r\n2 1\r\n3 1\r\n.\r\n", OutcomeKind::Ok, ""},
      {"a fourth line", false, "1 1\r\n2 1\r\n3 1\r\n4 1\r\n5 1\r\n6 1\r\n", OutcomeKind::TooMuch,
       "The server's LIST holds more than 3 lines"},
      {"ids past the bytes", true, "1 " + id70 + "\r\n2 " + id70 + "\r\n3 " + id70 + "\r\n",
       OutcomeKind::TooMuch, "The server's UIDL passes 100 bytes"},
      {"a 70-character id", true, "1 " + id70 + "\r\n.\r\n", OutcomeKind::Ok, ""},
      {"a 71-character id", true, "1 " + id70 + "i\r\n.\r\n", OutcomeKind::BadReply,
       "The server's UIDL holds a line of another form"},
      {"an escape in an id", true, "1 a\x1b]0;owned\x07\r\n.\r\n", OutcomeKind::BadReply,
       "The server's UIDL holds a line of another form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The place of the case in the table picks an address of its own, so the servers, all on port
    // 110, do not meet.
    const std::string address = TestAddress(static_cast<int>(&c - cases) + 1);
    ScriptedPeer server(address, 110);
    server.Send("+OK\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
    server.ExpectLine().Send("+OK\r\n" + c.listing).Close();
    server.Start();
    MailboxSession mailbox;
    // The line cap comes first and the byte cap second. They are set before the session is opened.
    mailbox.listing = {3, 100};
    ASSERT_TRUE(OpenMailbox(mailbox, {address, 110}, "u", "p"));
    std::vector<MessageSize> sizes;
    std::vector<MessageId> ids;
    const Outcome listed = c.uidl ? ListMessageIds(mailbox, ids) : ListMessages(mailbox, sizes);
    EXPECT_EQ(listed.kind, c.kind) << listed.message;
    EXPECT_EQ(listed.message, c.message);
    // The rest of the listing is left unread, so the session has to be closed: the next command
    // would take those lines for its reply.
    if (c.kind == OutcomeKind::TooMuch) {
      EXPECT_FALSE(mailbox.server.open);
    }
    if (c.kind == OutcomeKind::Ok) {
      EXPECT_EQ(c.uidl ? ids.size() : sizes.size(), c.uidl ? 1u : 3u);
    }
  }
}

// The expected text is worked out by an encoder of the test's own, so an error in the library's
// encoding cannot hide in both.
std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    // Up to three bytes fill 24 bits, with zeros for those lacking. The cast keeps a byte above
    // 0x7F from being widened as a negative number, which would set the bits above it.
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n bytes fill n + 1 digits and the others become "=". For "u" alone the group is 0x750000,
    // which gives 29 and 16, so "dQ==".
    for (std::size_t k = 0; k < 4; ++k)
      text += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

TEST(ScriptedSasl, AuthPlainWhereCapaOffersItElseUserAndPass) {
  const std::string longPassword(300, 'p');
  // The 303 bytes become 404 characters, too long to follow AUTH PLAIN on one line. The explicit
  // length 3 keeps the NULs in the string.
  const std::string longAnswer = Base64(std::string("\0u\0", 3) + longPassword);
  // Without SASL PLAIN, or where CAPA itself is refused, the login falls back to USER and PASS. A
  // refused AUTH does not: the same password is not tried again, and QUIT follows. The long answer
  // is sent only after the server's "+ ". A CAPA reply cut short ends the login before any
  // credentials go out.
  const struct {
    const char* name;
    std::string password;
    std::vector<std::string> replies;  // to CAPA, then to each command after it
    std::string wire;                  // what the login sent
    OutcomeKind kind;
  } cases[] = {
      {"SASL PLAIN",
       "p",
       {"+OK\r\nTOP\r\nSASL LOGIN PLAIN\r\n.\r\n", "+OK in\r\n"},
       "CAPA\r\nAUTH PLAIN AHUAcA==\r\n",
       OutcomeKind::Ok},
      {"no SASL PLAIN",
       "p",
       {"+OK\r\nSASL LOGIN\r\n.\r\n", "+OK\r\n", "+OK in\r\n"},
       "CAPA\r\nUSER u\r\nPASS p\r\n",
       OutcomeKind::Ok},
      {"no CAPA",
       "p",
       {"-ERR what?\r\n", "+OK\r\n", "+OK in\r\n"},
       "CAPA\r\nUSER u\r\nPASS p\r\n",
       OutcomeKind::Ok},
      {"credentials past 255 octets",
       longPassword,
       {"+OK\r\nSASL PLAIN\r\n.\r\n", "+ \r\n", "+OK in\r\n"},
       "CAPA\r\nAUTH PLAIN\r\n" + longAnswer + "\r\n",
       OutcomeKind::Ok},
      {"AUTH refused",
       "p",
       {"+OK\r\nSASL PLAIN\r\n.\r\n", "-ERR [AUTH] no\r\n", "+OK bye\r\n"},
       "CAPA\r\nAUTH PLAIN AHUAcA==\r\nQUIT\r\n",
       OutcomeKind::RefusedByServer},
      {"CAPA cut", "p", {"+OK\r\nSASL PL"}, "CAPA\r\n", OutcomeKind::BrokeOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = TestAddress(static_cast<int>(&c - cases) + 1);
    ScriptedPeer server(address, 110);
    server.Send("+OK ready\r\n");
    for (const std::string& reply : c.replies) server.ExpectLine().Send(reply);
    // Only a successful login is closed by the test, so only then is a reply to QUIT added. The
    // refused case has its own in the table, since OpenMailbox sends QUIT itself.
    if (c.kind == OutcomeKind::Ok) server.ExpectLine().Send("+OK bye\r\n");
    server.Close();
    server.Start();
    MailboxSession mailbox;
    const Outcome opened =
        OpenMailbox(mailbox, {address, 110}, "u", c.password, {}, MailboxLogin::SaslPlain);
    EXPECT_EQ(opened.kind, c.kind) << opened.message;
    std::size_t deleted = 0;
    if (opened) {
      EXPECT_TRUE(CloseMailbox(mailbox, deleted));
    }
    EXPECT_EQ(server.Received(), c.wire + (opened ? "QUIT\r\n" : ""));
  }
}

TEST_F(ScriptedPop, DeletionsCountOnlyWhenQuitIsPositive) {
  // Two messages are marked each time, but they count as deleted only when the server confirms
  // QUIT. A refusal may have left some or all of them in place, and so may a lost reply, so both
  // give 0.
  const struct {
    const char* name;
    std::string quitReply;
    OutcomeKind kind;
    std::size_t deleted;
  } cases[] = {
      {"QUIT positive", "+OK 2 deleted\r\n", OutcomeKind::Ok, 2},
      {"QUIT refused", "-ERR some deleted messages not removed\r\n", OutcomeKind::RefusedByServer,
       0},
      {"no reply to QUIT", "", OutcomeKind::BrokeOff, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own peer is not started here, as each case needs a session with an ending of
    // its own.
    const std::string address = TestAddress(static_cast<int>(&c - cases) + 1);
    ScriptedPeer server(address, 110);
    server.Send("+OK\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
    server.ExpectLine().Send("+OK marked\r\n").ExpectLine().Send("+OK marked\r\n");
    // An empty reply sends nothing, so the client finds the connection closed while it waits for
    // the answer to QUIT.
    server.ExpectLine().Send(c.quitReply).Close();
    server.Start();
    MailboxSession mailbox;
    ASSERT_TRUE(OpenMailbox(mailbox, {address, 110}, "u", "p"));
    ASSERT_TRUE(MarkForDeletion(mailbox, 1));
    ASSERT_TRUE(MarkForDeletion(mailbox, 3));
    // The 99 is neither expected result, so a close that fails without setting the count would be
    // noticed.
    std::size_t deleted = 99;
    EXPECT_EQ(CloseMailbox(mailbox, deleted).kind, c.kind);
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(server.Received(), kLogin + "DELE 1\r\nDELE 3\r\nQUIT\r\n");
  }
}

}  // namespace
}  // namespace telwire
