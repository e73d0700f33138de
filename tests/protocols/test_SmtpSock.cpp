#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/MailSubmission.h"
#include "telwire/SmtpSock.h"

namespace telwire {
namespace {

using test::RealServer;
using test::ScriptedPeer;
using test::TestAddress;

constexpr Port kSmtpPort = 25;
const std::string kHelo = "HELO " + SmtpClientDomain + "\r\n";
const std::string kSender = "Ann Sender <ann@localhost>";
const std::string kRecipient = "bob@localhost";

// The whole header as it goes out after DATA, with the two empty lines that follow it.
std::string Header(const std::string& sender, const std::string& recipient,
                   const std::string& subject) {
  return "From: " + sender + "\r\nTo: " + recipient + "\r\nSubject: " + subject +
         "\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n\r\n";
}

// What the client sends for one whole mail of kSender to kRecipient, after HELO.
std::string Mail(const std::string& subject, const std::string& sentBody) {
  return "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\nDATA\r\n" +
         Header(kSender, kRecipient, subject) + sentBody + "\r\n.\r\n";
}

// Greets and accepts HELO; the script goes on with the replies of one mail: the sender, the
// recipient and DATA each answer one line, the last reply follows the lone ".". Then the
// peer stays silent until the client closes.
void ServeMail(ScriptedPeer& peer, const std::vector<std::string>& replies) {
  peer.Send("220 ready\r\n").ExpectLine().Send("250 hello\r\n");
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i < 3)
      peer.ExpectLine();
    else
      peer.ExpectLinesUntil(".");
    peer.Send(replies[i]);
  }
  peer.ExpectLine();
  peer.Start();
}

const std::vector<std::string> kAccepting = {"250 sender ok\r\n", "250 recipient ok\r\n",
                                             "354 go ahead\r\n", "250 queued\r\n"};

// Open, with nothing from the server waiting and no close seen.
bool IsOpen(SocketHandle socket) { return PendingBytes(socket) == 0; }

// The wait limit and the limits of the SMTP steps, scaled down for one test so that no test
// waits minutes; put back at the end.
class ScaledLimits {
 public:
  ScaledLimits(std::chrono::milliseconds wait, SmtpReplyLimits steps) {
    SocketTimeLimits().wait = wait;
    SmtpTimeLimits() = steps;
  }
  ~ScaledLimits() {
    SocketTimeLimits() = TimeLimits{};
    SmtpTimeLimits() = SmtpReplyLimits{};
  }
  ScaledLimits(const ScaledLimits&) = delete;
  ScaledLimits& operator=(const ScaledLimits&) = delete;
};

using std::chrono::milliseconds;

TEST(ExtractAddress, TakesTheBracketedAddressOutOfADisplayName) {
  const struct {
    std::string mailbox, address;
  } cases[] = {
      {"Ann Sender <ann@localhost>", "<ann@localhost>"},
      {"ann@localhost", "ann@localhost"},
      {"<ann@localhost> trailing", "<ann@localhost> trailing"},
      {"Ann <ann@localhost", "Ann <ann@localhost"},
      {"Ann <ann@localhost> (home)", "<ann@localhost>"},
      {"Ann <>", "<>"},
      {"Ann <a> <b>", "<a>"},
      {"Ann > <ann@localhost>", "<ann@localhost>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractAddress(c.mailbox), c.address) << c.mailbox;
}

// RFC 5321 4.1.2: the paths stand in angle brackets; the rest of each line is as it was.
TEST(SmtpMailFrom, SendsEachAddressInAngleBrackets) {
  const struct {
    std::string mailbox, path;
  } cases[] = {
      {"tester@example.org", "<tester@example.org>"},
      {"Ann Sender <ann@localhost>", "<ann@localhost>"},
      {"<ann@localhost>", "<ann@localhost>"},
      {"<ann@localhost> trailing", "<ann@localhost> trailing"},
      {"", "<>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox);
    const std::string host = TestAddress(1);
    ScriptedPeer peer(host, kSmtpPort);
    ServeMail(peer, {"250 sender ok\r\n", "250 recipient ok\r\n"});
    ASSERT_GT(SmtpConnect(host), 0);
    EXPECT_TRUE(SmtpMailFrom(c.mailbox));
    EXPECT_TRUE(SmtpRcptTo(c.mailbox));
    SmtpClose();
    EXPECT_EQ(peer.Received(), kHelo + "MAIL FROM: " + c.path + "\r\nRCPT TO:" + c.path + "\r\n");
  }
}

TEST(SmtpSendMessage, SendsTheWholeMailAndClosesAfterTheLoneDot) {
  const struct {
    const char* name;
    std::string body;  // as a memo's whole text
    std::string sent;
  } cases[] = {
      {"empty body", "", ""},
      {"body ending with a line break", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"lines of dots", ".\r\n.x\r\nx.\r\n..\r\n.", "..\r\n..x\r\nx.\r\n...\r\n.."},
      {"8-bit bytes", std::string("caf\xe9\r\n\x80\xff\0end", 12),
       std::string("caf\xe9\r\n\x80\xff\0end", 12)},
      // A lone LF or CR would let a lenient server end the data at "\n.\n" and read what
      // follows as commands: every line end goes out as CR LF.
      {"lone line ends", "a\n.\nMAIL FROM:<x>\rb\r.\r\n",
       "a\r\n..\r\nMAIL FROM:<x>\r\nb\r\n..\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress(1);
    ScriptedPeer peer(host, kSmtpPort);
    ServeMail(peer, kAccepting);
    const SocketHandle socket = SmtpConnect(host);
    ASSERT_GT(socket, 0);
    EXPECT_EQ(SmtpLastReply(), "250 hello");
    EXPECT_TRUE(SmtpMailFrom(kSender));
    EXPECT_TRUE(SmtpRcptTo(kRecipient));
    EXPECT_TRUE(SmtpSendMessage(kSender, kRecipient, "Hi \xe9t\xe9", c.body));
    EXPECT_EQ(SmtpLastReply(), "250 queued");
    EXPECT_EQ(PendingBytes(socket), -1) << "still open after the lone dot";
    SmtpClose();  // has no effect now
    EXPECT_EQ(peer.Received(), kHelo + Mail("Hi \xe9t\xe9", c.sent));
  }
}

TEST(SmtpSendMessage, SendsAListOfLinesEachWithItsLineEnd) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kSmtpPort);
  ServeMail(peer, kAccepting);
  ASSERT_GT(SmtpConnect(host), 0);
  ASSERT_TRUE(SmtpMailFrom(kSender) && SmtpRcptTo(kRecipient));
  EXPECT_TRUE(SmtpSendMessage(kSender, kRecipient, "s", std::vector<std::string>{"a", ".", ""}));
  SmtpClose();
  EXPECT_EQ(peer.Received(), kHelo + Mail("s", "a\r\n..\r\n\r\n"));
}

TEST(SmtpSendMessage, StopsAtTheFirstRefusalAndLeavesTheConnectionAsItShould) {
  const struct {
    const char* name;
    std::string sender, recipient, subject;
    std::vector<std::string> replies;
    std::string lastReply;
    std::string received;  // after HELO
    bool closedByMessage;  // closed before SmtpClose
  } cases[] = {
      {"sender refused",
       kSender,
       kRecipient,
       "s",
       {"550-no\r\n550 no sender\r\n"},
       "550 no sender",
       "MAIL FROM: <ann@localhost>\r\n",
       false},
      {"recipient refused",
       kSender,
       kRecipient,
       "s",
       {"250 ok\r\n", "550 no such user\r\n"},
       "550 no such user",
       "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\n",
       false},
      {"DATA refused",
       kSender,
       kRecipient,
       "s",
       {"250 ok\r\n", "250 ok\r\n", "250 data?\r\n"},
       "250 data?",
       "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\nDATA\r\n",
       false},
      {"the lone dot refused",
       kSender,
       kRecipient,
       "s",
       {"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "554 rejected\r\n"},
       "554 rejected",
       Mail("s", "body"),
       true},
      // Texts that would add lines of their own are refused before that step sends anything.
      {"sender with a line break",
       "a@b\r\nRCPT TO:<x@y>",
       kRecipient,
       "s",
       {},
       "The sender holds a line break",
       "",
       false},
      {"recipient with a lone LF",
       kSender,
       "b@c\nDATA",
       "s",
       {"250 ok\r\n"},
       "The recipient holds a line break",
       "MAIL FROM: <ann@localhost>\r\n",
       false},
      {"subject with a line break",
       kSender,
       kRecipient,
       "hi\r\nBcc: eve@localhost",
       {"250 ok\r\n", "250 ok\r\n"},
       "The subject holds a line break",
       "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\n",
       false},
      {"subject with a lone CR",
       kSender,
       kRecipient,
       "hi\rthere",
       {"250 ok\r\n", "250 ok\r\n"},
       "The subject holds a line break",
       "MAIL FROM: <ann@localhost>\r\nRCPT TO:<bob@localhost>\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress(1);
    ScriptedPeer peer(host, kSmtpPort);
    ServeMail(peer, c.replies);
    const SocketHandle socket = SmtpConnect(host);
    ASSERT_GT(socket, 0);
    const bool sent = SmtpMailFrom(c.sender) && SmtpRcptTo(c.recipient) &&
                      SmtpSendMessage(c.sender, c.recipient, c.subject, "body");
    EXPECT_FALSE(sent);
    EXPECT_EQ(SmtpLastReply(), c.lastReply);
    EXPECT_EQ(IsOpen(socket), !c.closedByMessage);
    SmtpClose();
    EXPECT_EQ(PendingBytes(socket), -1);
    EXPECT_EQ(peer.Received(), kHelo + c.received) << "nothing is sent after a refusal";
  }
}

TEST(SmtpSendMessage, AResetWhileTheBodyGoesOutFailsWithoutRaising) {
  const std::string host = TestAddress();
  const int before = test::OpenDescriptorCount();
  {
    ScriptedPeer peer(host, kSmtpPort);
    peer.Send("220 ready\r\n").ExpectLine().Send("250 hello\r\n");
    peer.ExpectLine().Send("250 sender ok\r\n").ExpectLine().Send("250 recipient ok\r\n");
    // DATA, then the first header line: the reset comes while the body goes out.
    peer.ExpectLine().Send("354 go ahead\r\n").ExpectLine().Reset();
    peer.Start();
    ASSERT_GT(SmtpConnect(host), 0);
    bool sent = true;
    EXPECT_NO_THROW(sent = SmtpMailFrom(kSender) && SmtpRcptTo(kRecipient) &&
                           SmtpSendMessage(kSender, kRecipient, "s", std::string(32 << 20, 'b')));
    EXPECT_FALSE(sent);
    SmtpClose();
    peer.Received();
  }
  EXPECT_EQ(test::OpenDescriptorCount(), before);
}

// RFC 5321 4.2: the last line of a multi-line reply may be the code alone. A reply end that
// is missed fails the step at the (short) limit instead.
TEST(SmtpSendMessage, EndsAMultiLineReplyAtItsBareCode) {
  const ScaledLimits limits(milliseconds(2000),
                            {milliseconds(2000), milliseconds(2000), milliseconds(2000),
                             milliseconds(2000), milliseconds(2000)});
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kSmtpPort);
  peer.Send("220-hello\r\n220\r\n").ExpectLine().Send("250-hi\r\n250\r\n");
  peer.ExpectLine().Send("250-sender\r\n250\r\n").ExpectLine().Send("250\r\n");
  peer.ExpectLine().Send("354\r\n").ExpectLinesUntil(".").Send("250-queued\r\n250\r\n");
  peer.ExpectLine();
  peer.Start();
  ASSERT_GT(SmtpConnect(host), 0) << SmtpLastReply();
  EXPECT_EQ(SmtpLastReply(), "250");
  EXPECT_TRUE(SmtpMailFrom(kSender)) << SmtpLastReply();
  EXPECT_TRUE(SmtpRcptTo(kRecipient)) << SmtpLastReply();
  EXPECT_TRUE(SmtpSendMessage(kSender, kRecipient, "s", "body")) << SmtpLastReply();
  EXPECT_EQ(SmtpLastReply(), "250");
  SmtpClose();
  EXPECT_EQ(peer.Received(), kHelo + Mail("s", "body"));
}

// RFC 5321 4.5.3.2: each step's reply has its own time, the final "." the longest (the server
// may be filtering the mail); HELO has the wait limit. Scaled: 5 minutes are 1 s.
TEST(SmtpSendMessage, WaitsForEachReplyAsLongAsItsStepMay) {
  const ScaledLimits limits(milliseconds(100),
                            {milliseconds(1000), milliseconds(1000), milliseconds(1000),
                             milliseconds(400), milliseconds(2000)});
  constexpr milliseconds kStall(700);
  const std::vector<std::string> replies = {"220 ready\r\n",     "250 hello\r\n", "250 sender\r\n",
                                            "250 recipient\r\n", "354 go\r\n",    "250 queued\r\n"};
  const struct {
    const char* step;
    std::size_t stalled;  // the reply that comes late
    bool sent;
    std::string lastReply;
  } cases[] = {
      {"the greeting", 0, true, "250 queued"},
      {"HELO", 1, false, "The server did not answer within 100 ms"},
      {"MAIL", 2, true, "250 queued"},
      {"RCPT", 3, true, "250 queued"},
      {"DATA", 4, false, "The server did not answer within 400 ms"},
      {"the final dot", 5, true, "250 queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string host = TestAddress(1);
    ScriptedPeer peer(host, kSmtpPort);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (i == 5) {
        peer.ExpectLinesUntil(".");
      } else if (i > 0) {
        peer.ExpectLine();
      }
      if (i == c.stalled) peer.Stall(kStall);
      peer.Send(replies[i]);
    }
    peer.ExpectLine();
    peer.Start();
    const bool connected = SmtpConnect(host) > 0;
    const bool sent = connected && SmtpMailFrom(kSender) && SmtpRcptTo(kRecipient) &&
                      SmtpSendMessage(kSender, kRecipient, "s", "body");
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(SmtpLastReply(), c.lastReply);
    if (connected) SmtpClose();
    peer.Received();
  }
}

TEST(SmtpConnect, SaysHeloAndReportsEachWayOfFailing) {
  const std::string host = TestAddress();
  {
    ScriptedPeer peer(host, kSmtpPort);
    peer.Send("220 ready\r\n").ExpectLine().Send("501 who are you\r\n").Close();
    peer.Start();
    EXPECT_EQ(SmtpConnect(host), -3);
    EXPECT_EQ(SmtpLastReply(), "501 who are you");
    EXPECT_EQ(peer.Received(), kHelo);
  }
  {
    ScriptedPeer peer(host, kSmtpPort);
    peer.Send("554-not\r\n554 today\r\n").Close();
    peer.Start();
    EXPECT_EQ(SmtpConnect(host), -2);
    EXPECT_EQ(SmtpLastReply(), "554 today");
    EXPECT_EQ(peer.Received(), "");
  }
  // Nothing listens now: the earlier reply gives way to the client's own text.
  EXPECT_EQ(SmtpConnect(host), -1);
  EXPECT_EQ(SmtpLastReply(), "Server not found");
}

// The one message stored in the maildir, line ends as the maildir keeps them (LF).
std::string StoredMessage(const RealServer& server) {
  std::vector<std::filesystem::path> stored;
  for (const auto& entry : std::filesystem::directory_iterator(server.state() / "maildir/new"))
    stored.push_back(entry.path());
  EXPECT_EQ(stored.size(), 1u) << server.Log();
  return stored.empty() ? "" : test::ReadFile(stored[0]);
}

TEST(SmtpSendMessage, DeliversHeaderAndBodyIntactToARealServer) {
  const std::string host = TestAddress();
  RealServer aiosmtpd("smtp", host, kSmtpPort);
  const std::string sender = "Ann Sender <ann@localhost>", recipient = "Bob <bob@localhost>";
  const std::string body = "line one\r\n.\r\n.x\r\n..two\r\n\r\ncaf\xe9 \x80\xff\x1b end";
  ASSERT_GT(SmtpConnect(host), 0) << SmtpLastReply();
  ASSERT_TRUE(SmtpMailFrom(sender)) << SmtpLastReply();
  ASSERT_TRUE(SmtpRcptTo(recipient)) << SmtpLastReply();
  ASSERT_TRUE(SmtpSendMessage(sender, recipient, "Gr\xfc\xdf dich", body)) << SmtpLastReply();
  SmtpClose();

  const std::string message = StoredMessage(aiosmtpd);
  const std::size_t end = message.find("\n\n");
  ASSERT_NE(end, std::string::npos) << message;
  std::vector<std::string> header;
  for (std::size_t at = 0; at <= end;) {
    const std::size_t stop = message.find('\n', at);
    const std::string line = message.substr(at, stop - at);
    if (line.rfind("X-Peer:", 0) != 0) header.push_back(line);
    at = stop + 1;
  }
  EXPECT_EQ(header, (std::vector<std::string>{
                        "From: Ann Sender <ann@localhost>", "To: Bob <bob@localhost>",
                        "Subject: Gr\xfc\xdf dich", "Content-Type: text/plain; charset=ISO-8859-1",
                        "Content-Transfer-Encoding: 8bit", "X-MailFrom: ann@localhost",
                        "X-RcptTo: bob@localhost"}));
  // The empty line sent after the header opens the body; the dots come back as they were.
  EXPECT_EQ(message.substr(end + 2), "\nline one\n.\n.x\n..two\n\ncaf\xe9 \x80\xff\x1b end\n");
}

// aiosmtpd made to end its replies to HELO and to the end of the data with the bare code.
TEST(SmtpSendMessage, DeliversToARealServerWhoseRepliesEndWithTheBareCode) {
  const ScaledLimits limits(milliseconds(2000),
                            {milliseconds(2000), milliseconds(2000), milliseconds(2000),
                             milliseconds(2000), milliseconds(2000)});
  const std::string host = TestAddress();
  RealServer aiosmtpd("smtp", host, kSmtpPort, {"--bare-codes"});
  ASSERT_GT(SmtpConnect(host), 0) << SmtpLastReply() << aiosmtpd.Log();
  EXPECT_EQ(SmtpLastReply(), "250");
  ASSERT_TRUE(SmtpMailFrom(kSender)) << SmtpLastReply();
  ASSERT_TRUE(SmtpRcptTo(kRecipient)) << SmtpLastReply();
  ASSERT_TRUE(SmtpSendMessage(kSender, kRecipient, "bare", "body")) << SmtpLastReply();
  EXPECT_EQ(SmtpLastReply(), "250");
  SmtpClose();
  EXPECT_NE(StoredMessage(aiosmtpd).find("Subject: bare"), std::string::npos);
}

// OpenSMTPD refuses a path without angle brackets ("553 5.1.0 Sender address syntax error").
TEST(SmtpMailFrom, BareAndNamedAddressesReachAServerThatWantsTheBrackets) {
  const std::string why = test::WhyUnpackedServerCannotRun("usr/sbin/smtpd");
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string host = TestAddress();
  RealServer opensmtpd("opensmtpd", host, kSmtpPort,
                       {"--packages", test::UnpackedServers().string()});
  const struct {
    std::string sender, recipient;
  } mails[] = {{"tester@example.org", "demo@example.org"},
               {"Ann Sender <ann@example.org>", "Bob <bob@example.org>"}};
  for (const auto& m : mails) {
    ASSERT_GT(SmtpConnect(host), 0) << SmtpLastReply() << opensmtpd.Log();
    EXPECT_TRUE(SmtpMailFrom(m.sender)) << SmtpLastReply();
    EXPECT_TRUE(SmtpRcptTo(m.recipient)) << SmtpLastReply();
    EXPECT_TRUE(SmtpSendMessage(m.sender, m.recipient, "s", "body " + m.sender)) << SmtpLastReply();
    SmtpClose();
  }
  // Delivery follows the accepting reply: wait for both mails in the maildir.
  const auto stored = opensmtpd.state() / "maildir/new";
  std::string mail;
  for (int wait = 0; wait < 200; ++wait) {
    mail.clear();
    for (const auto& entry : std::filesystem::directory_iterator(stored))
      mail += test::ReadFile(entry.path());
    if (mail.find("body tester") != std::string::npos && mail.find("body Ann") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const char* delivered : {"Delivered-To: demo@example.org", "Delivered-To: bob@example.org",
                                "\nbody tester@example.org", "\nbody Ann Sender <ann@example.org>"})
    EXPECT_NE(mail.find(delivered), std::string::npos) << delivered << " in\n"
                                                       << mail << opensmtpd.Log();
}

}  // namespace
}  // namespace telwire

namespace telwire {
namespace {

// What a client sent after the given text, up to the text that follows the data.
std::string Between(const std::string& sent, const std::string& before, const std::string& after) {
  const std::size_t start = sent.find(before);
  if (start == std::string::npos) return "(no " + before + ")";
  const std::size_t from = start + before.size();
  return sent.substr(from, sent.rfind(after) - from);
}

// The window's client and the face write a mail's data by one rule: the body the window sends
// (with the CR LF its one line write adds) goes out exactly as the face sends that text.
TEST(SmtpSendMessage, PutsTheBodyInTheSameDataFormAsTheFace) {
  const std::string host = TestAddress();
  const std::string header = Header(kSender, kRecipient, "s");
  for (const std::string body :
       {"", "a", ".", "..\r\n", "a\rb\nc\r\n", "x\r", ".a\n.b\r.c", "\n.\n", "\r\n.\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(body));
    std::string window;
    {
      ScriptedPeer peer(host, kSmtpPort);
      ServeMail(peer, kAccepting);
      ASSERT_GT(SmtpConnect(host), 0);
      ASSERT_TRUE(SmtpMailFrom(kSender) && SmtpRcptTo(kRecipient));
      EXPECT_TRUE(SmtpSendMessage(kSender, kRecipient, "s", body));
      SmtpClose();
      window = Between(peer.Received(), header, "");
    }
    ScriptedPeer peer(host, 2525);
    peer.Send("220 ready\r\n").ExpectLine().Send("250 hello\r\n");
    for (const char* reply : {"250 sender ok\r\n", "250 recipient ok\r\n", "354 go ahead\r\n"})
      peer.ExpectLine().Send(reply);
    peer.ExpectLinesUntil(".").Send("250 queued\r\n").ExpectLine().Send("221 bye\r\n").Start();
    const Submission sent =
        SubmitMail({host, 2525}, {"ann@localhost", {kRecipient}}, body + "\r\n");
    EXPECT_TRUE(sent.outcome) << sent.outcome.message;
    EXPECT_EQ(window, Between(peer.Received(), "DATA\r\n", "QUIT\r\n"));
    EXPECT_TRUE(window.ends_with("\r\n.\r\n")) << window;
  }
}

}  // namespace
}  // namespace telwire
