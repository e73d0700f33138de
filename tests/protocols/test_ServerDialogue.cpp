// Every kind of outcome the face's mail and file clients give, each from a real cause.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "NoRoute.h"
#include "ScriptedPeer.h"
#include "SilentAddress.h"
#include "telwire/FileTransfer.h"
#include "telwire/MailSubmission.h"
#include "telwire/MailboxReading.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using test::NoRoute;
using test::ScriptedPeer;
using test::SilentAddress;
using test::TestAddress;

// Short time limits for the rows that wait, the usual ones restored afterwards.
class ShortLimits {
 public:
  // The limits are copied in the initialiser, before the body overwrites them; the other order
  // would save the short values.
  ShortLimits() : saved_(SocketTimeLimits()) {
    SocketTimeLimits().connect = 300ms;
    SocketTimeLimits().wait = 300ms;
    SocketTimeLimits().lowSpeedTime = 300ms;
  }
  // Runs on any way out of the test, a failed assertion included, so the 300 ms do not leak into
  // later tests.
  ~ShortLimits() { SocketTimeLimits() = saved_; }

 private:
  // A copy by value: SocketTimeLimits() hands out the shared limits themselves, so a reference
  // here would change along with them.
  TimeLimits saved_;
};

// The session ends with the call, so this suits rows in which the login itself is the whole event.
Outcome OpenPop(const std::string& host, Port port) {
  MailboxSession session;
  return OpenMailbox(session, {host, port}, "u", "p");
}

// A POP3 peer that logs in, then answers RETR with the given bytes.
Outcome RetrieveFrom(ScriptedPeer& peer, const std::string& host, const std::string& response,
                     const ByteSink& sink) {
  // The three +OK answer, in order, the connection, the user name and the password; the line
  // expected next is then the RETR.
  peer.Send("+OK\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
  peer.ExpectLine().Send(response);
  peer.Start();
  MailboxSession session;
  // A failed login is handed back as it is, so the row reports that kind instead of retrieving on
  // a session that never opened.
  const Outcome opened = OpenMailbox(session, {host, peer.port()}, "u", "p");
  if (!opened) return opened;
  return RetrieveMessage(session, 1, sink);
}

const ByteSink kKeep = [](std::string_view) { return true; };

// A listener whose queue is full: a further connect gets no answer at all.
Outcome ConnectToAFullQueue(const std::string& host) {
  // Has to stay alive during the connect below, as it is what keeps the queue full.
  const SilentAddress silent(host, 2121);
  FileTransferSession session;
  return OpenFileTransfer(session, {host, 2121}, "u", "p");
}

TEST(FaceOutcome, EachKindComesFromItsCause) {
  const ShortLimits limits;
  const struct {
    const char* cause;
    OutcomeKind kind;
    std::function<Outcome(const std::string& host)> run;
  } rows[] = {
      {"a line break in a recipient", OutcomeKind::BadInput,
       [](const std::string& host) {
         return SubmitMail({host, 25}, {"a@b", {"c@d\r\nRCPT TO:<e@f>"}}, "x").outcome;
       }},
      {"a name nobody resolves", OutcomeKind::HostNotFound,
       [](const std::string&) { return OpenPop("no-such-host.invalid", 110); }},
      {"nobody listening", OutcomeKind::ConnectionRefused,
       [](const std::string& host) { return OpenPop(host, 110); }},
      {"no route to the server", OutcomeKind::Unreachable,
       [](const std::string& host) {
         const NoRoute noRoute;
         return SubmitMail({host, 25}, {"a@b", {"c@d"}}, "x").outcome;
       }},
      {"a listener that never answers", OutcomeKind::ConnectTimedOut, ConnectToAFullQueue},
      {"AUTH TLS refused", OutcomeKind::UpgradeRefused,
       [](const std::string& host) {
         ScriptedPeer peer(host, 21);
         peer.Send("220 ready\r\n").ExpectLine().Send("500 no TLS here\r\n").Close();
         peer.Start();
         FileTransferSession session;
         return OpenFileTransfer(session, {host, 21, Security::Upgrade}, "u", "p");
       }},
      {"a wrong password", OutcomeKind::RefusedByServer,
       [](const std::string& host) {
         ScriptedPeer peer(host, 110);
         peer.Send("+OK\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("-ERR no\r\n");
         peer.ExpectLine().Send("+OK bye\r\n").Close();
         peer.Start();
         return OpenPop(host, 110);
       }},
      {"a server that never greets", OutcomeKind::TimedOut,
       [](const std::string& host) {
         ScriptedPeer peer(host, 21);
         peer.Stall(1s).Close();
         peer.Start();
         FileTransferSession session;
         return OpenFileTransfer(session, {host, 21}, "u", "p");
       }},
      {"a message trickling in", OutcomeKind::TooSlow,
       [](const std::string& host) {
         ScriptedPeer peer(host, 110);
         peer.Send("+OK\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
         peer.ExpectLine().Send("+OK\r\n");
         for (int i = 0; i < 8; ++i) peer.Send("x").Stall(100ms);
         peer.Close();
         peer.Start();
         MailboxSession session;
         if (!OpenMailbox(session, {host, 110}, "u", "p")) return Outcome{};
         return RetrieveMessage(session, 1, kKeep);
       }},
      {"a server that closes after the sender", OutcomeKind::BrokeOff,
       [](const std::string& host) {
         ScriptedPeer peer(host, 25);
         peer.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Close();
         peer.Start();
         return SubmitMail({host, 25}, {"a@b", {"c@d"}}, "x").outcome;
       }},
      {"a greeting past the reply cap", OutcomeKind::TooMuch,
       [](const std::string& host) {
         ScriptedPeer peer(host, 21);
         peer.Send("220 " + std::string(kReplyLineLimit + 10, 'x') + "\r\n").Close();
         peer.Start();
         FileTransferSession session;
         return OpenFileTransfer(session, {host, 21}, "u", "p");
       }},
      {"a passive reply without its numbers", OutcomeKind::BadReply,
       [](const std::string& host) {
         ScriptedPeer peer(host, 21);
         peer.Send("220 ready\r\n").ExpectLine().Send("230 in\r\n");
         peer.ExpectLine().Send("200 binary\r\n").ExpectLine().Send("227 passive, somewhere\r\n");
         peer.ExpectLine().Send("221 bye\r\n").Close();
         peer.Start();
         FileTransferSession session;
         if (!OpenFileTransfer(session, {host, 21}, "u", "p")) return Outcome{};
         return RetrieveFile(session, "f", kKeep);
       }},
      {"a sink that cannot take the message", OutcomeKind::LocalFile,
       [](const std::string& host) {
         ScriptedPeer peer(host, 110);
         return RetrieveFrom(peer, host, "+OK\r\nline\r\n.\r\n",
                             [](std::string_view) { return false; });
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cause);
    const Outcome outcome = row.run(TestAddress(static_cast<int>(&row - rows)));
    EXPECT_EQ(outcome.kind, row.kind) << OutcomeKindName(outcome.kind) << ": " << outcome.message;
    EXPECT_FALSE(outcome.message.empty());
  }
}

// Anything that does not begin with three digits gives 0: too short ("22"), a letter among them
// ("2x0 no"), or a POP3 status.
TEST(ReplyNumber, IsTheThreeDigitsAReplyBeginsWith) {
  EXPECT_EQ(ReplyNumber("250 ok"), 250);
  EXPECT_EQ(ReplyNumber("550-first"), 550);
  EXPECT_EQ(ReplyNumber("221"), 221);
  EXPECT_EQ(ReplyNumber("+OK"), 0);
  EXPECT_EQ(ReplyNumber("22"), 0);
  EXPECT_EQ(ReplyNumber("2x0 no"), 0);
}

// A core file taken after the login holds no copy of the password in the session's buffers,
// whether the server took the login or refused it.
TEST(FaceLogin, LeavesNoCopyOfThePasswordInTheSessionsBuffers) {
  const auto holds = [](const CommandDialogue& server) {
    const auto& buffer = server.output.buffer;
    return std::string(buffer.data(), buffer.size()).find("s3cret") != std::string::npos;
  };
  const std::string host = TestAddress();
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "login taken" : "login refused");
    {
      ScriptedPeer peer(host, 21);
      peer.Send("220 hi\r\n").ExpectLine().Send("331 pw\r\n").ExpectLine();
      peer.Send(taken ? "230 in\r\n" : "530 no\r\n").ExpectLine().Send("221 bye\r\n");
      peer.Start();
      FileTransferSession session;
      EXPECT_EQ(OpenFileTransfer(session, {host, 21}, "u", "s3cret").ok(), taken);
      EXPECT_FALSE(holds(session.server));
      CloseFileTransfer(session);
      EXPECT_FALSE(holds(session.server));
      EXPECT_EQ(peer.Received(), "USER u\r\nPASS s3cret\r\nQUIT\r\n");
    }
    {
      ScriptedPeer peer(host, 110);
      peer.Send("+OK hi\r\n").ExpectLine().Send("+OK\r\n").ExpectLine();
      peer.Send(taken ? "+OK in\r\n" : "-ERR no\r\n").ExpectLine().Send("+OK bye\r\n");
      peer.Start();
      MailboxSession session;
      EXPECT_EQ(OpenMailbox(session, {host, 110}, "u", "s3cret").ok(), taken);
      EXPECT_FALSE(holds(session.server));
      std::size_t deleted = 0;
      CloseMailbox(session, deleted);
      EXPECT_FALSE(holds(session.server));
      EXPECT_EQ(peer.Received(), "USER u\r\nPASS s3cret\r\nQUIT\r\n");
    }
  }
}

}  // namespace
}  // namespace telwire
