/*
 * Checks how a text command dialogue reads replies, sends commands and opens a connection, by
 * running the client calls over sockets against a peer with a scripted server side. A test scripts
 * the peer, starts it, connects, and compares return values, the stored last reply and the bytes
 * the peer took. The reading tests bind their streams through a small helper, while the opening
 * tests leave connecting, greeting and login to OpenDialogue. Tables of cases carry most of the
 * rules, and the descriptor counts around some of them show that failed openings close their
 * socket. The time limits are global state, so the test that changes them puts them back.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <type_traits>

#include "ScriptedPeer.h"
#include "telwire/CommandDialogue.h"
#include "telwire/Exception.h"

namespace telwire {
namespace {

using test::OpenDescriptorCount;
using test::ScriptedPeer;
using test::TestAddress;

// The peer listens here and the client connects here, so a script and its dialogue must agree on
// the host as well.
constexpr Port kPort = 7021;

// A copy or a move would leave two dialogues closing one connection; the clients' globals are
// written as aggregates.
static_assert(!std::is_copy_constructible_v<CommandDialogue>);
static_assert(!std::is_copy_assignable_v<CommandDialogue>);
static_assert(!std::is_move_constructible_v<CommandDialogue>);
// The designated initialiser below needs an aggregate. In C++20 a constructor declared in the
// struct itself, even a deleted copy constructor, would end that, so the ban on copying has to
// come from a member or a base.
static_assert(std::is_aggregate_v<CommandDialogue>);
// The lambda is not called; that its body compiles is the whole check.
[[maybe_unused]] const auto kDesignated = [] { CommandDialogue d{.rule = ReplyRule::Ftp}; };

// Binds the dialogue to a new connection with the peer, which starts serving.
SocketHandle Bind(CommandDialogue& dialogue, ScriptedPeer& peer, const std::string& host) {
  // The script must be complete by now and the peer started before the connect, or there would be
  // nobody to answer it.
  peer.Start();
  const SocketHandle socket = OpenTcpConnection(host, kPort);
  // Without a connection the streams stay unbound, and reading from them would throw EInOutError.
  // Callers therefore assert that the result is above 0 before they go on.
  if (socket > 0) AttachTextChannel(socket, dialogue.input, dialogue.output);
  return socket;
}

// One server output and the replies it must be cut into. The list needs at least one entry, since
// the first is read without a check; a code of '?' goes with a reply whose last line is empty.
struct ReplyForm {
  const char* name;
  std::string bytes;                 // what the server sends, then it closes
  char code;                         // ReplyCode of the first reply
  std::vector<std::string> replies;  // the last lines of the replies read one after another
};

// The server sends the bytes and closes; the replies read one after another are as given.
void ExpectReplies(const ReplyForm& c) {
  SCOPED_TRACE(c.name);
  const std::string host = TestAddress(1);
  ScriptedPeer peer(host, kPort);
  peer.Send(c.bytes).Close();
  CommandDialogue dialogue;
  // Where the expected reply is empty, a field that was not written at all would pass too; the
  // stale text rules that out.
  dialogue.lastReply = "stale";
  ASSERT_GT(Bind(dialogue, peer, host), 0);
  // ReplyCode reads the first reply itself, so the loop below starts at the second entry.
  EXPECT_EQ(ReplyCode(dialogue), c.code);
  EXPECT_EQ(LastReply(dialogue), c.replies[0]);
  for (std::size_t i = 1; i < c.replies.size(); ++i) {
    EXPECT_EQ(ReadReply(dialogue), c.replies[i]);
    EXPECT_EQ(LastReply(dialogue), c.replies[i]);
  }
  CloseStream(dialogue.output);
}

TEST(ReadReply, EndsAReplyAtTheFirstLineWithoutADashInFourthPlace) {
  // A dash counts in fourth place alone: "250-" continues the reply, while "2-" and "25-" are too
  // short to have a fourth character and each end one. Input that ends after "250-b" gives the
  // empty text, not the lines read so far.
  const ReplyForm cases[] = {
      {"three lines", "250-a\r\n250-b b\r\n250 c\r\n", '2', {"250 c", ""}},
      {"LF line ends", "250-a\n250 c\n", '2', {"250 c"}},
      {"a bare code", "354\r\n250 next\r\n", '3', {"354", "250 next"}},
      {"four characters ending in a dash", "250-\r\n250 ok\r\n", '2', {"250 ok"}},
      {"lines of three characters or fewer", "2-\r\n25-\r\n", '2', {"2-", "25-"}},
      {"an empty line", "\r\n250 x\r\n", '?', {"", "250 x"}},
      {"end of input", "", '?', {"", ""}},
      {"end of input inside a reply", "250-a\r\n250-b\r\n", '?', {""}},
      {"status lines", "+OK a\r\n-ERR b\r\n", '+', {"+OK a", "-ERR b"}},
  };
  for (const auto& c : cases) ExpectReplies(c);
}

// How each reply ended, told apart where ReadReply gives the empty text for all but the first
// two, and the face's judgement of each.
TEST(ReceiveReply, TellsHowAReplyEnded) {
  using namespace std::chrono_literals;
  enum class Then { Close, Reset, Stall };
  // The four characters of "220 " put this line four over the line cap.
  const std::string tooLong = "220 " + std::string(kReplyLineLimit, 'x') + "\r\n";
  const struct {
    const char* name;
    std::string bytes;
    Then then;
    ReplyEnd end;
    std::string lastReply;
    std::vector<std::string> lines;
    OutcomeKind judged;  // ExpectReply's kind for code 2
  } cases[] = {
      {"whole",
       "220-a\r\n220 b\r\n",
       Then::Close,
       ReplyEnd::Whole,
       "220 b",
       {"220-a", "220 b"},
       OutcomeKind::Ok},
      {"an empty line the server sent",
       "\r\n",
       Then::Close,
       ReplyEnd::Whole,
       "",
       {},
       OutcomeKind::RefusedByServer},
      {"closed before any line", "", Then::Close, ReplyEnd::Cut, "", {}, OutcomeKind::BrokeOff},
      {"closed inside the reply",
       "220-a\r\n",
       Then::Close,
       ReplyEnd::Cut,
       "",
       {},
       OutcomeKind::BrokeOff},
      {"reset inside the reply",
       "220-a\r\n",
       Then::Reset,
       ReplyEnd::Cut,
       "The connection broke off",
       {},
       OutcomeKind::BrokeOff},
      {"past the line cap",
       tooLong,
       Then::Close,
       ReplyEnd::TooLong,
       kTooMuchReply,
       {},
       OutcomeKind::TooMuch},
      {"silent inside the reply",
       "220-a\r\n",
       Then::Stall,
       ReplyEnd::TimedOut,
       "The server did not answer within 200 ms",
       {},
       OutcomeKind::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading uses the reply up, so the two ways of judging it each get a connection and a peer of
    // their own.
    for (const bool face : {false, true}) {
      const std::string host = TestAddress(1);
      ScriptedPeer peer(host, kPort);
      peer.Send(c.bytes);
      if (c.then == Then::Close) peer.Close();
      // A reset can discard bytes the client has not read yet; the pause gives it time to take
      // "220-a" first, so that the break falls inside the reply.
      if (c.then == Then::Reset) peer.Stall(50ms).Reset();
      // The silence has to outlast the 200 ms limit passed below. If it were shorter, the end of
      // the script could come first and the reply would count as cut instead of timed out. The
      // limit also appears in the expected message, so the two change together.
      if (c.then == Then::Stall) peer.Stall(400ms);
      CommandDialogue dialogue;
      dialogue.lastReply = "stale";
      ASSERT_GT(Bind(dialogue, peer, host), 0);
      if (face) {
        EXPECT_EQ(ExpectReply(dialogue, '2', "the greeting", 200ms).kind, c.judged);
      } else {
        // The old entry shows that the list is emptied even when the reply fails: after "220-a"
        // and a close, neither "stale" nor the half reply may remain.
        std::vector<std::string> lines{"stale"};
        EXPECT_EQ(ReceiveReply(dialogue, 200ms, &lines), c.end);
        EXPECT_EQ(LastReply(dialogue), c.lastReply);
        EXPECT_EQ(lines, c.lines);
      }
      CloseStream(dialogue.output);
    }
  }
}

// RFC 959 4.2: the lines between "ddd-" and "ddd " are text, whatever they begin with.
TEST(ReadReply, EndsAReplyOpenedByCodeAndDashOnlyAtTheSameCodeAndABlank) {
  // The dialogues here name no rule, so these rows also fix that the default keeps FTP's free
  // lines. In the third row "211-c", "211" and "2110" all fail to end the reply, because the code
  // must be followed by a blank; "211 end" does. "+OK-a" has no digits, so there the next line
  // without a dash in fourth place is enough.
  const ReplyForm cases[] = {
      {"proftpd's greeting with a welcome file",
       "220-Welcome\r\n  \r\n     indented\r\n220 ProFTPD Server (telwire) [127.0.0.52]\r\n",
       '2',
       {"220 ProFTPD Server (telwire) [127.0.0.52]", ""}},
      {"the free form",
       "211-Status\r\n inner\r\n211 End\r\n250 next\r\n",
       '2',
       {"211 End", "250 next"}},
      {"inner lines with other codes, a dash, an empty line",
       "211-a\r\n212 b\r\n211-c\r\n\r\n211\r\n2110\r\n211 end\r\n",
       '2',
       {"211 end"}},
      {"end of input inside the free lines", "220-Welcome\r\n text\r\n", '?', {"", ""}},
      {"end of input in the middle of a line", "220-Welcome\r\n tex", '?', {""}},
      {"a first line of a code without digits", "+OK-a\r\n+OK b\r\n", '+', {"+OK b"}},
  };
  for (const auto& c : cases) ExpectReplies(c);
}

// Each protocol's own rule: FTP's free lines (RFC 959 4.2), SMTP's bare code (RFC 5321 4.2),
// POP3's single status line (RFC 1939 3).
TEST(EndsReply, EndsEachProtocolsReplyByItsOwnRule) {
  // Where both texts are equal, the line judged is the reply's opening line. "221 other code"
  // after "220-hello" separates the rules: FTP wants the opening code again, SMTP looks at the
  // fourth place alone, and the single-line rule ends at whatever comes.
  const struct {
    const char* first;
    const char* line;
    bool ftp, smtp, pop3;
  } cases[] = {
      {"220-hello", "220", false, true, true},
      {"220-hello", "220 ready", true, true, true},
      {"220-hello", "220-more", false, false, true},
      {"220-hello", "   indented welcome text", false, true, true},
      {"220-hello", "221 other code", false, true, true},
      {"250 done", "250 done", true, true, true},
      {"354", "354", true, true, true},
      {"+OK-a", "+OK-a", false, false, true},
      {"+OK 2 320", "+OK 2 320", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.line);
    EXPECT_EQ(EndsReply(ReplyRule::Ftp, c.first, c.line), c.ftp);
    EXPECT_EQ(EndsReply(ReplyRule::Smtp, c.first, c.line), c.smtp);
    EXPECT_EQ(EndsReply(ReplyRule::SingleLine, c.first, c.line), c.pop3);
  }
}

TEST(SendCommand, SendsTheTextUnchangedWithCrLfAndReadsTheReplyAfterIt) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kPort);
  // The reply is held back until NOOP has arrived, so the three lines before it go out without a
  // reply being read.
  peer.ExpectLinesUntil("NOOP").Send("250-one\r\n250 two\r\n").Close();
  CommandDialogue dialogue;
  ASSERT_GT(Bind(dialogue, peer, host), 0);
  SendLine(dialogue, "");
  // A line end already in the text is kept and another added, which gives "a", CR LF, CR LF on the
  // wire.
  SendLine(dialogue, "a\r\n");
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The same goes for the 19 bytes expected below: 2 for the empty line, 5, 6, and 6 for NOOP.
  SendLine(dialogue, std::string("8\xe9\0t", 4));
  EXPECT_EQ(SendCommand(dialogue, "NOOP"), '2');
  EXPECT_EQ(LastReply(dialogue), "250 two");
  // The client closes before asking for the received bytes, since Received returns once the
  // connection has been closed.
  CloseStream(dialogue.output);
  EXPECT_EQ(peer.Received(), std::string("\r\na\r\n\r\n8\xe9\0t\r\nNOOP\r\n", 19));
}

TEST(ReadReply, EndsATooLongReplyAsABrokenConnectionDoes) {
  // With the "2" put before it this is exactly kReplyLineLimit characters, the longest line
  // accepted; the next case adds one more "x".
  const std::string longest(kReplyLineLimit - 1, 'x');
  const std::string continuation = "250-" + std::string(1000, 'a');
  // The cap counts every byte taken, line ends too.
  const std::size_t fitting = kReplyLimit / (continuation.size() + 2) - 1;
  // A continuation line takes 1006 bytes with its line end. If q of them fit in kReplyLimit,
  // underLimit holds q - 1, which leaves room for "250 end", and overLimit holds q + 1, which is
  // past the cap before the final line arrives.
  std::string underLimit, overLimit;
  for (std::size_t i = 0; i < fitting; ++i) underLimit += continuation + "\r\n";
  overLimit = underLimit + continuation + "\r\n" + continuation + "\r\n";
  const struct {
    const char* name;
    std::string bytes;
    char code;
    std::string lastReply;
  } cases[] = {
      {"a line just within the cap", "2" + longest + "\r\n", '2', "2" + longest},
      {"a line over the cap", "2" + longest + "x\r\n250 next\r\n", '?', kTooMuchReply},
      {"continuation lines within the cap", underLimit + "250 end\r\n", '2', "250 end"},
      {"continuation lines over the cap", overLimit + "250 end\r\n", '?', kTooMuchReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress(1);
    ScriptedPeer peer(host, kPort);
    // The extra reply tells the two outcomes apart: after a reply within the caps it is read next,
    // after one past them it must not appear.
    peer.Send(c.bytes + "250 after\r\n").Close();
    CommandDialogue dialogue;
    ASSERT_GT(Bind(dialogue, peer, host), 0);
    EXPECT_EQ(ReplyCode(dialogue), c.code);
    EXPECT_EQ(LastReply(dialogue), c.lastReply);
    // Past a cap the input stays cut off: nothing more of the server's is read.
    const bool cut = c.code == '?';
    EXPECT_EQ(ReadReply(dialogue), cut ? "" : "250 after");
    CloseStream(dialogue.output);
  }
}

// A greeting of a hostile server, sent (and sent again, "endless") until the client stops
// reading; the connect must end, refused, without holding more than the caps.
TEST(OpenDialogue, EndsAGreetingPastTheCapsAsTooMuch) {
  // These come to 600 000 bytes, and the numbered lines below to about 2.9 million. One must pass
  // and the other fail, so kReplyLimit has to lie between them; a change of the cap beyond either
  // figure needs new cases.
  std::string shortLines, longLines;
  for (int i = 0; i < 100'000; ++i) shortLines += "220-\r\n";
  for (int i = 0; i < 100'000; ++i)
    longLines += "220-continuation line " + std::to_string(i) + "\r\n";
  const struct {
    const char* name;
    std::string bytes;
    bool endless;
    SocketHandle result;  // 0: a socket
    std::string lastReply;
  } cases[] = {
      {"a greeting line of 1 MiB", "220 " + std::string(1 << 20, 'x') + "\r\n", false, -2,
       kTooMuchReply},
      {"10 MiB without a line end", "220 " + std::string(10 << 20, 'x'), false, -2, kTooMuchReply},
      {"100 000 short continuation lines within the cap", shortLines + "220 ready\r\n", false, 0,
       "220 ready"},
      {"100 000 continuation lines past the cap", longLines + "220 ready\r\n", false, -2,
       kTooMuchReply},
      {"a line that never ends", std::string(1 << 20, 'x'), true, -2, kTooMuchReply},
      {"continuation lines that never end", longLines, true, -2, kTooMuchReply},
  };
  SocketTimeLimits().wait = std::chrono::milliseconds(500);  // the endless ones end the drain
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, so c must stay a reference into the array; with
    // a copy the subtraction would mean nothing.
    const std::string host = TestAddress(static_cast<int>(&c - cases));
    // Counted before the peer exists and again after the inner block has destroyed it, so that the
    // peer's own descriptors do not enter the comparison.
    const int before = OpenDescriptorCount();
    {
      ScriptedPeer peer(host, kPort);
      const std::string bytes = c.bytes;
      const bool endless = c.endless;
      peer.Do([bytes, endless](int socket) {
        do {
          for (std::size_t sent = 0; sent < bytes.size();) {
            // One call may take just part of the bytes, hence the running offset. MSG_NOSIGNAL
            // turns a write to a closed connection into an error return; without it SIGPIPE would
            // end the test process. For the endless cases that error is the way out of the loop.
            const ssize_t n =
                ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client has gone
            sent += static_cast<std::size_t>(n);
          }
        } while (endless);
      });
      peer.Close();
      peer.Start();
      CommandDialogue dialogue;
      // With no login commands the result depends on the greeting alone.
      const SocketHandle socket = OpenDialogue(dialogue, host, kPort, '2', {});
      if (c.result == 0) {
        EXPECT_GT(socket, 0);
        CloseStream(dialogue.output);
      } else {
        EXPECT_EQ(socket, c.result);
      }
      EXPECT_EQ(LastReply(dialogue), c.lastReply);
      peer.Received();
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  // The loop above uses EXPECT and not ASSERT, which would return early and leave the 500 ms limit
  // in force for later tests.
  SocketTimeLimits() = TimeLimits{};
}

TEST(ReadReply, FailsTheIoCheckOnUnboundStreamsAndKeepsTheLastReply) {
  // Nothing is bound, so both calls must throw before they touch the stored reply.
  CommandDialogue dialogue;
  dialogue.lastReply = "kept";
  EXPECT_THROW(ReadReply(dialogue), EInOutError);
  EXPECT_THROW(SendCommand(dialogue, "NOOP"), EInOutError);
  EXPECT_EQ(LastReply(dialogue), "kept");
}

TEST(OpenDialogue, GivesTheSocketWhenGreetedAndLoggedIn) {
  const std::string host = TestAddress();
  ScriptedPeer peer(host, kPort);
  peer.Send("220-hello\r\n220 there\r\n")
      .ExpectLine()
      .Send("331 password\r\n")
      .ExpectLine()
      .Send("230 in\r\n");
  peer.Start();
  CommandDialogue dialogue;
  // Each login command is paired with the first character its reply must have: "331 password"
  // meets '3', and then "230 in" meets '2'.
  const SocketHandle socket =
      OpenDialogue(dialogue, host, kPort, '2', {{"USER u", '3'}, {"PASS p", '2'}});
  ASSERT_GT(socket, 0);
  EXPECT_EQ(LastReply(dialogue), "230 in");
  CloseStream(dialogue.output);
  EXPECT_EQ(peer.Received(), "USER u\r\nPASS p\r\n");
}

TEST(OpenDialogue, ClosesTheSocketOnARefusedGreetingOrLogin) {
  // A result of -2 means the greeting was not accepted, -3 a login command. The match is exact:
  // "230 in" after USER is a success in FTP's terms, yet it fails here because '3' was asked for,
  // and PASS is then not sent, as the received text shows.
  const struct {
    const char* name;
    std::vector<std::string> replies;  // the greeting, then one reply per login command
    SocketHandle result;
    std::string lastReply;
    std::string received;
  } cases[] = {
      {"greeting refused", {"421-busy\r\n421 later\r\n"}, -2, "421 later", ""},
      {"greeting of another code", {"120 soon\r\n"}, -2, "120 soon", ""},
      {"closed before the greeting", {""}, -2, "", ""},
      {"first login refused", {"220 hi\r\n", "530 no\r\n"}, -3, "530 no", "USER u\r\n"},
      {"first login of another positive code",
       {"220 hi\r\n", "230 in\r\n"},
       -3,
       "230 in",
       "USER u\r\n"},
      {"second login refused",
       {"220 hi\r\n", "331 pw\r\n", "530 no\r\n"},
       -3,
       "530 no",
       "USER u\r\nPASS p\r\n"},
      {"closed after the first login", {"220 hi\r\n", ""}, -3, "", "USER u\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress(1);
    ScriptedPeer peer(host, kPort);
    peer.Send(c.replies[0]);
    for (std::size_t i = 1; i < c.replies.size(); ++i) peer.ExpectLine().Send(c.replies[i]);
    // An empty last entry stands for a server that hangs up. In the other rows the script does not
    // close, so the client has to.
    if (c.replies.back().empty()) peer.Close();
    const int descriptors = OpenDescriptorCount();
    peer.Start();
    CommandDialogue dialogue;
    dialogue.lastReply = "stale";
    EXPECT_EQ(OpenDialogue(dialogue, host, kPort, '2', {{"USER u", '3'}, {"PASS p", '2'}}),
              c.result);
    EXPECT_EQ(LastReply(dialogue), c.lastReply);
    EXPECT_EQ(peer.Received(), c.received);  // returns once the client has closed
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "the socket was left open";
  }
}

// The window's connect and the face's opening run the same steps: each server gives both the
// same verdict, each in its own terms; only the face's dialogue keeps its connection, and
// closes it when it goes.
TEST(OpenDialogue, OpensAsTheFacesDialogueDoes) {
  // The greeting "closed" is a marker too: the peer hangs up without sending. A result of 0 stands
  // for a socket, and lastReply is compared in the run through OpenDialogue alone.
  const struct {
    const char* name;
    std::string greeting;  // "": nobody listens
    SocketHandle result;
    OutcomeKind kind;
    std::string lastReply;
  } cases[] = {
      {"greeted", "220-a\r\n220 hi\r\n", 0, OutcomeKind::Ok, "220 hi"},
      {"greeting refused", "421 busy\r\n", kGreetingRefused, OutcomeKind::RefusedByServer,
       "421 busy"},
      {"closed before the greeting", "closed", kGreetingRefused, OutcomeKind::BrokeOff, ""},
      {"nobody listening", "", kNoConnection, OutcomeKind::ConnectionRefused, "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool face : {false, true}) {
      const std::string host = TestAddress(1);
      const int descriptors = OpenDescriptorCount();
      {
        // Left empty when nobody should listen, so that the connect is refused. It is declared
        // before the dialogue and thus destroyed after it, which lets the dialogue close its
        // connection first.
        std::optional<ScriptedPeer> peer;
        if (!c.greeting.empty()) {
          peer.emplace(host, kPort);
          if (c.greeting == "closed") {
            peer->Close();
          } else {
            peer->Send(c.greeting).Stall(std::chrono::milliseconds(100));
          }
          peer->Start();
        }
        // The unnamed initialiser relies on the reply rule being the first member.
        CommandDialogue dialogue{ReplyRule::Smtp};
        dialogue.lastReply = "stale";
        if (face) {
          EXPECT_EQ(OpenServerDialogue(dialogue, {host, kPort}, {}, '2').kind, c.kind);
          EXPECT_EQ(dialogue.open, c.kind == OutcomeKind::Ok);
        } else {
          const SocketHandle socket = OpenDialogue(dialogue, host, kPort, '2', {});
          EXPECT_EQ(socket > 0 ? 0 : socket, c.result);
          EXPECT_FALSE(dialogue.open) << "the caller owns the socket";
          // OpenDialogue hands the connection over, so it is closed here by hand; the other branch
          // leaves that to the dialogue's destructor, and the count below covers both.
          if (socket > 0) CloseStream(dialogue.output);
          EXPECT_EQ(LastReply(dialogue), c.lastReply);
        }
      }
      EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a socket was left open";
    }
  }
}

// A core file taken after the login holds no copy of the password in the dialogue's buffers,
// whether the server took the login or refused it.
TEST(OpenDialogue, LeavesNoCopyOfThePasswordInTheDialoguesBuffers) {
  for (const char* verdict : {"230 in\r\n", "530 no\r\n"}) {
    SCOPED_TRACE(verdict);
    const std::string host = TestAddress();
    ScriptedPeer peer(host, kPort);
    peer.Send("220 hi\r\n").ExpectLine().Send("331 pw\r\n").ExpectLine().Send(verdict);
    peer.Start();
    CommandDialogue dialogue;
    const SocketHandle socket =
        OpenDialogue(dialogue, host, kPort, '2', {{"USER u", '3'}, {"PASS s3cret", '2'}});
    // Searches the whole buffer, not just the part in use, because bytes already sent could still
    // lie there. The size is passed so that a zero byte does not cut the search short.
    const auto holds = [](const SocketTextStream& stream) {
      return std::string(stream.buffer.data(), stream.buffer.size()).find("s3cret") !=
             std::string::npos;
    };
    EXPECT_FALSE(holds(dialogue.output));
    if (socket > 0) CloseStream(dialogue.output);
    // Searched again after closing, so that the flush and close are covered as well. After a
    // refused login the socket is already closed and the result is negative, so the test closes
    // nothing.
    EXPECT_FALSE(holds(dialogue.output));
    // Shows that the password really went out through this dialogue; otherwise finding no trace of
    // it would prove nothing.
    EXPECT_EQ(peer.Received(), "USER u\r\nPASS s3cret\r\n");
  }
}

TEST(OpenDialogue, GivesMinusOneAndBindsNothingWhenNoServerAnswers) {
  // Two ways to get no connection: an address where no peer was started, and a name under
  // .invalid, a domain reserved so that it does not resolve. Both give -1, with the earlier reply
  // kept because none was read.
  for (const std::string& host : {TestAddress(), std::string("no-such-host.invalid")}) {
    CommandDialogue dialogue;
    dialogue.lastReply = "earlier";
    EXPECT_EQ(OpenDialogue(dialogue, host, kPort, '+', {{"USER u", '+'}}), -1) << host;
    EXPECT_EQ(LastReply(dialogue), "earlier");
    EXPECT_EQ(dialogue.output.mode, StreamMode::None);
  }
}

}  // namespace
}  // namespace telwire
