/*
 * Drives the FTP client functions from login to QUIT, first against scripted servers and then
 * against real ones. A scripted test queues what the server will say, starts the peer and only
 * then logs in; a start call then sets up the data connection, and FtpFinishTransfer turns the
 * completion reply into true or false. The client functions take no session argument, so the login
 * and the last reply are state that one call leaves for the next, and a successful scripted login
 * is ended with FtpQuit. Results are checked from both ends: what the client returns, and what the
 * peers recorded.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "FtpTransfers.h"
#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/Exception.h"
#include "telwire/FtpSock.h"
#include "telwire/Tls.h"

namespace telwire {
namespace {

using test::BinaryContent;
using test::CrossBothWays;
using test::ReadFile;
using test::RealServer;
using test::ReceiveAll;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::SendAll;
using test::TestAddress;
using test::WriteFile;

// The six numbers of a 227 reply naming address:port, "127,1,2,3,19,137" say.
std::string PassiveNumbers(std::string address, int port) {
  // The address comes by value, so its dots can be turned into commas in place.
  for (char& c : address)
    if (c == '.') c = ',';
  // The port goes out as its high and its low byte: 5001 gives 5001 / 256 = 19 and 5001 % 256 =
  // 137, since 19 * 256 + 137 = 5001.
  return address + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

// Carries its own line end, so it can be handed to Answer or Send as it is.
std::string PassiveReply(const std::string& address, int port) {
  return "227 Entering Passive Mode (" + PassiveNumbers(address, port) + ").\r\n";
}

// A control peer on the FTP port of the test's own address.
class FtpSockTest : public ::testing::Test {
 protected:
  // Must stay in front of control: members are initialised in the order of their declaration, and
  // control is built from this address.
  const std::string host = TestAddress();
  ScriptedPeer control{host, 21};

  // Greets and accepts "USER u" and "PASS p".
  ScriptedPeer& Greeted() {
    // Only queues steps, which Connect sets running. ExpectLine is given no text here, so the
    // commands themselves are checked afterwards by comparing control.Received().
    return control.Send("220 ready\r\n")
        .ExpectLine()
        .Send("331 password?\r\n")
        .ExpectLine()
        .Send("230 logged in\r\n");
  }
  // Answers the next command with the reply.
  ScriptedPeer& Answer(const std::string& reply) { return control.ExpectLine().Send(reply); }
  // Starts the control script and logs in with the user and password Greeted has answers for.
  // Queue the answers to the later commands before calling this. The result is above zero when the
  // login succeeds.
  SocketHandle Connect() {
    control.Start();
    return FtpConnect(host, "u", "p");
  }
};

// The text is passed by reference and shortened: the number, whatever follows it and the comma in
// front go, so a second call would find the number before. For "1,2,13799" the three characters
// "137" are converted, "99" is dropped and "1,2" stays.
TEST(TakeLastNumber, CutsAtMostThreeCharactersBehindTheLastComma) {
  const struct {
    std::string text;
    std::int32_t number;
    std::string rest;
  } cases[] = {
      {"192,168,1,2,19,137", 137, "192,168,1,2,19"},
      {"1,2, 137", 13, "1,2"},    // the blank counts among the three
      {"1,2,13799", 137, "1,2"},  // the rest behind the three goes as well
      {"1,2,300", 300, "1,2"},    // not refused above 255
      {"1,2,$1F", 31, "1,2"},     // the one conversion of the system
      {"1,2,-1", -1, "1,2"},
      {"137", 137, ""},  // no comma: from the start of the text
  };
  // Each case is copied because TakeLastNumber changes its argument; the text as it was is kept
  // for the failure messages.
  for (auto c : cases) {
    const std::string given = c.text;
    EXPECT_EQ(TakeLastNumber(c.text), c.number) << given;
    EXPECT_EQ(c.text, c.rest) << given;
  }
}

// The message quotes just the characters that were tried, at most three of them: "abcdef" is
// reported as 'abc'.
TEST(TakeLastNumber, RaisesWithTheCharactersTakenAndKeepsTheText) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"1,2,", "'' is not a valid integer value"},
      {"1,2,1a", "'1a' is not a valid integer value"},
      {"1,2,abcdef", "'abc' is not a valid integer value"},
      {"1,2,13)", "'13)' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
  };
  for (auto c : cases) {
    const std::string given = c.text;
    try {
      TakeLastNumber(c.text);
      ADD_FAILURE() << "nothing raised for " << given;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.message) << given;
    }
    // Looked at after the catch, so a text cut before the failed conversion would show up here.
    EXPECT_EQ(c.text, given);
  }
}

// A false result stands for no usable port: 0, 65536 and six digits are refused, and so are
// delimiters that differ, blanks, digits as delimiters, or fields that are not empty. A bracketed
// remark earlier in the line does not hide the port.
TEST(ExtendedPassivePort, TakesThePortBetweenTheDelimiters) {
  const struct {
    std::string reply;
    int port;  // -1: none
  } cases[] = {
      {"229 Entering Extended Passive Mode (|||30319|)", 30319},
      {"229 Extended Passive mode OK (|||1|).", 1},
      {"229 (!!!65535!)", 65535},
      {"229 (see below) (|||6446|)", 6446},
      {"229-x (|||1|)\r\n229 Entering Extended Passive Mode (###6446#)", 6446},
      {"229 Entering Extended Passive Mode (|||0|)", -1},
      {"229 Entering Extended Passive Mode (|||65536|)", -1},
      {"229 Entering Extended Passive Mode (|||123456|)", -1},
      {"229 Entering Extended Passive Mode (|||6446!)", -1},  // another delimiter
      {"229 Entering Extended Passive Mode (|||6446|", -1},
      {"229 Entering Extended Passive Mode (|1|127.0.0.1|6446|)", -1},  // fields not empty
      {"229 Entering Extended Passive Mode (111644461)", -1},           // a digit delimits
      {"229 Entering Extended Passive Mode (   6446 )", -1},
      {"229 Entering Extended Passive Mode (||||)", -1},
      {"229 Entering Extended Passive Mode 6446", -1},
      {"(|||6446|)", -1},  // no code in front
  };
  for (const auto& c : cases) {
    // Passes on only the last line of the reply. Without a line break rfind gives npos, and npos +
    // 1 wraps round to 0, so a reply of one line is taken whole.
    const std::string reply = c.reply.substr(c.reply.rfind('\n') + 1);
    Port port = 0;
    const bool named = ExtendedPassivePort(reply, port);
    // The port counts only when the function returns true; otherwise the case must expect -1.
    EXPECT_EQ(named ? port : -1, c.port) << reply;
  }
}

TEST_F(FtpSockTest, StoresThroughThePassiveDataConnection) {
  // Port 0 lets the system choose a free port, which data.port() then gives for the PASV reply.
  ScriptedPeer data(host, 0);
  data.Close();  // records the file until the client closes
  data.Start();
  Greeted();
  Answer("200 binary\r\n");
  // A reply of two lines: "227-" announces more, and the line with "227 " ends it and carries the
  // numbers. A client that stopped at the first line would find no port.
  Answer("227-passive\r\n227 Entering Passive Mode (" + PassiveNumbers(host, data.port()) +
         ").\r\n");
  // Both replies answer the one STOR command. The 226 may already be waiting when the start call
  // returns, yet the last reply must still be the 150: the completion is left for
  // FtpFinishTransfer to read.
  Answer("150 go ahead\r\n").Send("226 stored\r\n");
  Answer("221 bye\r\n");
  ASSERT_GT(Connect(), 0);
  const SocketHandle socket = FtpStartStore("dir/a b.bin");
  ASSERT_GT(socket, 0);
  EXPECT_EQ(FtpLastReply(), "150 go ahead");
  // The length is given because the text holds a NUL, at which a plain C string would end. The
  // nine bytes are the eight characters written and the literal's own closing NUL.
  SendAll(socket, std::string("a\r\nb\n\x1A\0c", 9));
  EXPECT_TRUE(FtpFinishTransfer(socket));
  EXPECT_EQ(FtpLastReply(), "226 stored");
  FtpQuit();
  EXPECT_EQ(data.Received(), std::string("a\r\nb\n\x1A\0c", 9));
  EXPECT_EQ(control.Received(),
            "USER u\r\nPASS p\r\nTYPE I\r\nPASV\r\nSTOR dir/a b.bin\r\nQUIT\r\n");
}

TEST_F(FtpSockTest, AResetWhileTheFileGoesOutFailsTheSendAndTheTransfer) {
  ScriptedPeer data(host, 0);
  // MSG_WAITALL holds the peer until 4096 bytes have come, so the reset falls into the middle of
  // the file and not before its first byte.
  data.Do([](int socket) {
        char block[4096];
        ::recv(socket, block, sizeof block, MSG_WAITALL);  // some of the file, then the reset
      })
      .Reset();
  data.Start();
  Greeted();
  Answer("200 binary\r\n");
  Answer(PassiveReply(host, data.port()));
  Answer("150 go ahead\r\n").Send("426 connection broken\r\n");
  Answer("221 bye\r\n");
  // Taken when both peers exist but the client has no connection yet, so that the same count at
  // the end means the failed transfer left no socket open.
  const int before = test::OpenDescriptorCount();
  ASSERT_GT(Connect(), 0);
  const SocketHandle socket = FtpStartStore("f");
  ASSERT_GT(socket, 0);
  // 32 << 20 is 33554432 bytes, far more than the 4096 the peer reads, so the client is still
  // sending when the reset arrives.
  const std::string file(32 << 20, 'f');
  std::size_t sent = 0;
  int n = 0;
  // One send may take only part of what is left, so the loop goes on from the sum of what was
  // taken. It ends with the whole file sent or with n at zero or below, and n keeps that last
  // result for the check that follows.
  while (sent < file.size() && (n = telwire::send(socket, file.data() + sent,
                                                  static_cast<int>(file.size() - sent), 0)) > 0)
    sent += static_cast<std::size_t>(n);
  EXPECT_LT(n, 0) << "the whole file went out through a reset connection";
  // Finishing still reads the server's 426 after the failed send, so the last reply names the
  // server's reason.
  EXPECT_FALSE(FtpFinishTransfer(socket));
  EXPECT_EQ(FtpLastReply(), "426 connection broken");
  FtpQuit();
  data.Received();
  control.Received();
  EXPECT_EQ(test::OpenDescriptorCount(), before);
}

TEST_F(FtpSockTest, RetrievesThroughThePassiveDataConnection) {
  ScriptedPeer data(host, 0);
  // The last literal is split behind \x1A because a hex escape takes in each hex digit that
  // follows, and the "e" of "end" is one. Lone line feeds, 3000 carriage returns and the 0x1A byte
  // would not survive a transfer that treated the file as text.
  data.SendBlocks({"a\nb", std::string(3000, '\r'),
                   "\x1A"
                   "end"})
      .Close();
  data.Start();
  Greeted();
  Answer("200 binary\r\n");
  Answer(PassiveReply(host, data.port()));
  Answer("150 sending\r\n").Send("226 sent\r\n");
  Answer("221 bye\r\n");
  ASSERT_GT(Connect(), 0);
  const SocketHandle socket = FtpStartRetrieve("a.txt");
  ASSERT_GT(socket, 0);
  EXPECT_EQ(ReceiveAll(socket), "a\nb" + std::string(3000, '\r') +
                                    "\x1A"
                                    "end");
  EXPECT_TRUE(FtpFinishTransfer(socket));
  FtpQuit();
  EXPECT_EQ(control.Received(), "USER u\r\nPASS p\r\nTYPE I\r\nPASV\r\nRETR a.txt\r\nQUIT\r\n");
}

// A data connection that stalls fails by the low-speed limit; the completion reply that can no
// longer change the result is not waited for a whole wait limit.
TEST_F(FtpSockTest, AStalledRetrievalIsNotFollowedByAWholeWaitForTheCompletion) {
  // The bound checked below is half of this, 2000 ms. It lies well above the 300 ms after which a
  // stalled connection is given up and well below the 4000 ms that a full wait for the completion
  // reply would add.
  constexpr std::chrono::milliseconds kLimit{4000};
  SocketTimeLimits().wait = kLimit;
  SocketTimeLimits().lowSpeedTime = std::chrono::milliseconds(300);
  ScriptedPeer data(host, 0);
  // A retrieving client sends nothing on the data connection, so this step keeps the connection
  // open and idle instead of ending the file.
  data.Send("ab").ExpectLine();  // then silent, until the client closes
  data.Start();
  Greeted();
  Answer("200 binary\r\n");
  Answer(PassiveReply(host, data.port()));
  // The second ExpectLine keeps the control connection open and silent after the 150, so the
  // client has to give up by itself.
  Answer("150 sending\r\n").ExpectLine();  // no completion reply
  ASSERT_GT(Connect(), 0);
  const SocketHandle socket = FtpStartRetrieve("f");
  ASSERT_GT(socket, 0);
  const auto start = std::chrono::steady_clock::now();
  // The bytes that came before the stall are still delivered; it is FtpFinishTransfer that reports
  // the transfer as failed.
  EXPECT_EQ(ReceiveAll(socket), "ab");
  EXPECT_FALSE(FtpFinishTransfer(socket));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit / 2);
  FtpQuit();
  // The limits are shared by the whole process, so the defaults are put back for the tests that
  // run after this one.
  SocketTimeLimits() = TimeLimits{};
}

// The data connection ends in good order here, so the 426 on the control connection is the only
// sign of failure.
TEST_F(FtpSockTest, AFailedCompletionReplyIsFalse) {
  ScriptedPeer data(host, 0);
  data.Send("abc").Close();
  data.Start();
  Greeted();
  Answer("200 binary\r\n");
  Answer(PassiveReply(host, data.port()));
  Answer("150 sending\r\n").Send("426 connection closed; transfer aborted\r\n");
  Answer("221 bye\r\n");
  ASSERT_GT(Connect(), 0);
  const SocketHandle socket = FtpStartRetrieve("a");
  ASSERT_GT(socket, 0);
  EXPECT_FALSE(FtpFinishTransfer(socket));  // the unread bytes are thrown away
  EXPECT_EQ(FtpLastReply(), "426 connection closed; transfer aborted");
  FtpQuit();
  EXPECT_LT(telwire::send(socket, "x", 1, 0), 0) << "the data connection is closed";
}

enum class Operation { kConnect, kStore, kRetrieve };

// A command the client must send and the server's answer to it.
struct Exchange {
  // Both texts are written without a line end; the test adds "\r\n" to the command for the
  // expected record and to the reply for the script.
  std::string command;
  std::string reply;
};
// Stands for a 227 reply naming the data peer.
const std::string kPassiveToDataPeer = "227 (the data peer)";

// Takes the first list by value and extends that copy, so shared lists such as kLogin stay as they
// are.
std::vector<Exchange> Then(std::vector<Exchange> first, const std::vector<Exchange>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

const std::vector<Exchange> kLogin = {{"USER u", "331 pass?"}, {"PASS p", "230 in"}};
// Built from kLogin when the program starts, so it has to stand below it: such objects in one
// source file are initialised from top to bottom.
const std::vector<Exchange> kLoggedInBinary = Then(kLogin, {{"TYPE I", "200 ok"}});

// One refusal at one step: the greeting, every exchange in order (the last one refused), the
// operation and what it gives. The operation fails with the last reply as the last reply.
struct Refusal {
  const char* name;
  std::string greeting;
  std::vector<Exchange> exchanges;
  Operation operation;
  // Tells the step that failed: -2 for a refused greeting, -3 for a refused login, -1 for a
  // transfer that could not be started.
  int result;
};

TEST(FtpSteps, EachRefusalFailsItsStepWithTheServersReply) {
  // The last exchange of a case is the one that fails. A 230 straight after USER counts as a
  // refusal too, since the client goes on only when asked for a password. A 425 to PASV ends the
  // start at once, while a 501 makes the client try EPSV before it gives up.
  const Refusal cases[] = {
      {"greeting", "421 busy", {}, Operation::kConnect, -2},
      {"user", "220 ready", {{"USER u", "530 who?"}}, Operation::kConnect, -3},
      {"user needing no password",
       "220 ready",
       {{"USER u", "230 welcome"}},
       Operation::kConnect,
       -3},
      {"password",
       "220 ready",
       {{"USER u", "331 pass?"}, {"PASS p", "530 wrong"}},
       Operation::kConnect,
       -3},
      {"type", "220 ready", Then(kLogin, {{"TYPE I", "504 no binary"}}), Operation::kRetrieve, -1},
      {"pasv, for now", "220 ready", Then(kLoggedInBinary, {{"PASV", "425 no passive"}}),
       Operation::kStore, -1},
      {"pasv for good, then epsv", "220 ready",
       Then(kLoggedInBinary,
            {{"PASV", "501 PASV: Operation not permitted"}, {"EPSV", "500 EPSV not understood"}}),
       Operation::kStore, -1},
      {"stor", "220 ready",
       Then(kLoggedInBinary, {{"PASV", kPassiveToDataPeer}, {"STOR f", "553 not allowed"}}),
       Operation::kStore, -1},
      {"retr", "220 ready",
       Then(kLoggedInBinary, {{"PASV", kPassiveToDataPeer}, {"RETR f", "550 no such file"}}),
       Operation::kRetrieve, -1},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The place of the case in the table picks its address, so each case has port 21 to itself and
    // does not meet connections left from the case before.
    const std::string address = TestAddress(&c - cases + 1);
    ScriptedPeer peer(address, 21);
    const bool dataReached =
        std::any_of(c.exchanges.begin(), c.exchanges.end(),
                    [](const Exchange& e) { return e.reply == kPassiveToDataPeer; });
    std::optional<ScriptedPeer> data;  // only where the data connection is made
    if (dataReached) {
      data.emplace(address, 0);
      data->Close();
      data->Start();
    }
    peer.Send(c.greeting + "\r\n");
    std::string sent;
    for (const Exchange& e : c.exchanges) {
      // The table cannot hold the real 227 reply, because the port is known only once this case's
      // data peer exists; the placeholder is exchanged for it here.
      peer.ExpectLine().Send(e.reply == kPassiveToDataPeer ? PassiveReply(address, data->port())
                                                           : e.reply + "\r\n");
      // Collects, command by command, the exact bytes the control peer should have recorded at the
      // end.
      sent += e.command + "\r\n";
    }
    const bool transfers = c.operation != Operation::kConnect;
    // After a failed start the login still stands and the client says QUIT, which needs an answer.
    // After a failed login no QUIT is sent, so the script ends with the refusal.
    if (transfers) peer.ExpectLine().Send("221 bye\r\n");
    peer.Start();
    // With no exchanges the greeting itself was the refusal; otherwise it is the reply of the last
    // exchange.
    const std::string refusal = c.exchanges.empty() ? c.greeting : c.exchanges.back().reply;

    // Counted after the peers are started and before the client connects, so only sockets the
    // client leaves open can raise the later count.
    const int descriptors = test::OpenDescriptorCount();
    const SocketHandle socket = FtpConnect(address, "u", "p");
    if (!transfers) {
      EXPECT_EQ(socket, c.result);
      EXPECT_EQ(FtpLastReply(), refusal);
    } else {
      ASSERT_GT(socket, 0);
      EXPECT_EQ(c.operation == Operation::kStore ? FtpStartStore("f") : FtpStartRetrieve("f"),
                c.result);
      EXPECT_EQ(FtpLastReply(), refusal);
      FtpQuit();
      EXPECT_EQ(FtpLastReply(), "221 bye");
      sent += "QUIT\r\n";
    }
    EXPECT_EQ(peer.Received(), sent);
    if (data) {
      // The data connection was made although STOR or RETR was refused, but no file byte may have
      // crossed it.
      EXPECT_EQ(data->Received(), "");
      EXPECT_TRUE(data->Connected());
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors) << "every connection made is closed";
  }
}

TEST_F(FtpSockTest, AGoAheadWithoutADataConnectionFails) {
  Greeted();
  Answer("200 binary\r\n");
  Answer(PassiveReply(host, 1));  // nothing listens there
  Answer("150 go ahead\r\n");
  Answer("221 bye\r\n");
  ASSERT_GT(Connect(), 0);
  // The last reply stays the 150, since failing to reach the data port is not something the server
  // said. The record below shows that STOR went out all the same, and that the control connection
  // still serves QUIT.
  EXPECT_EQ(FtpStartStore("f"), -1);
  EXPECT_EQ(FtpLastReply(), "150 go ahead");
  FtpQuit();
  EXPECT_EQ(control.Received(), "USER u\r\nPASS p\r\nTYPE I\r\nPASV\r\nSTOR f\r\nQUIT\r\n");
}

TEST_F(FtpSockTest, TheDataConnectionGoesToTheControlServerNotToTheNamedHost) {
  ScriptedPeer data(host, 0);
  data.Send("file").Close();
  data.Start();
  // Listens on the very port the data peer has, but at the address the 227 reply will name. A
  // client that believed the reply would connect here, and Reached would tell.
  test::Listener elsewhere(TestAddress(1), data.port());
  Greeted();
  Answer("200 binary\r\n");
  Answer(PassiveReply(TestAddress(1), data.port()));
  Answer("150 sending\r\n").Send("226 sent\r\n");
  Answer("221 bye\r\n");
  ASSERT_GT(Connect(), 0);
  const SocketHandle socket = FtpStartRetrieve("f");
  ASSERT_GT(socket, 0);
  EXPECT_EQ(ReceiveAll(socket), "file");
  EXPECT_TRUE(FtpFinishTransfer(socket));
  FtpQuit();
  EXPECT_FALSE(elsewhere.Reached());
  EXPECT_TRUE(data.Connected());
}

// proftpd with "<Limit PASV> DenyAll" refuses PASV and serves EPSV.
TEST_F(FtpSockTest, FallsBackToExtendedPassiveModeWhenPassiveModeIsRefusedForGood) {
  ScriptedPeer data(host, 0);
  data.Send("file").Close();
  data.Start();
  Greeted();
  Answer("200 Type set to I\r\n");
  // A reply in the 500s is what leads to EPSV. The 229 reply that answers it names a port and no
  // address, so the data connection goes to the control server's address.
  Answer("501 PASV: Operation not permitted\r\n");
  Answer("229 Entering Extended Passive Mode (|||" + std::to_string(data.port()) + "|)\r\n");
  Answer("150 Opening BINARY mode data connection for f\r\n").Send("226 Transfer complete\r\n");
  Answer("221 Goodbye.\r\n");
  ASSERT_GT(Connect(), 0);
  const SocketHandle socket = FtpStartRetrieve("f");
  ASSERT_GT(socket, 0) << FtpLastReply();
  EXPECT_EQ(ReceiveAll(socket), "file");
  EXPECT_TRUE(FtpFinishTransfer(socket));
  FtpQuit();
  EXPECT_EQ(control.Received(), "USER u\r\nPASS p\r\nTYPE I\r\nPASV\r\nEPSV\r\nRETR f\r\nQUIT\r\n");
}

// A passive reply's line, with H standing for the numbers of the test's address.
struct PassiveCase {
  std::string reply;
  int port;             // where the data connection goes; -1: the start fails
  const char* message;  // a conversion error instead
};

// Three outcomes are told apart: a port that the data connection must reach, a start that returns
// -1, and an EConvertError when one of the two last numbers cannot be converted.
TEST(FtpStartRetrieve, ThePortComesFromTheLastTwoNumbersOfTheLastReplyLine) {
  // The port is the number before the last times 256, plus the last, cut to 16 bits. 19,137 gives
  // 4864 + 137 = 5001; 300,0 gives 76800, less 65536 that is 11264 or 44 * 256; -1,137 gives -119,
  // which becomes 65417. With ", 137" the blank uses up one of the three characters, so 13 is
  // read.
  const PassiveCase cases[] = {
      {"227 Entering Passive Mode (H,19,137).", 5001, nullptr},
      // pure-ftpd's form: no full stop after the parenthesis (RFC 1123 4.1.2.6).
      {"227 Entering Passive Mode (H,164,200)", 164 * 256 + 200, nullptr},
      {"227 Entering Passive Mode (H,19,7)", 19 * 256 + 7, nullptr},
      {"227 Entering Passive Mode (H,19,137", 5001, nullptr},
      {"227 Entering Passive Mode H,19,137", 5001, nullptr},
      {"227 Passive (see below) =H,19,137 (ok)", 5001, nullptr},
      {"227 Entering Passive Mode (H, 19, 137).", 19 * 256 + 13, nullptr},
      {"227 Entering Passive Mode (H,19,13799).", 5001, nullptr},
      {"227 Entering Passive Mode (H,300,0).", 44 * 256, nullptr},  // the low 16 bits
      {"227-Entering Passive Mode (H,1,1).\r\n227 Passive H,19,137..", 5001, nullptr},
      {"227 Entering Passive Mode (H,19,999).", 19 * 256 + 999, nullptr},     // out of range
      {"227 Entering Passive Mode (H,-1,137).", 65536 - 256 + 137, nullptr},  // negative
      {"227 Entering Passive Mode (H,19,-5).", 19 * 256 - 5, nullptr},
      {"227 Entering Passive Mode (H,123456789012,137).", 123 * 256 + 137, nullptr},  // 12 digits
      {"227 Entering Passive Mode (H,19,123456789012).", 19 * 256 + 123, nullptr},
      // Whatever host the reply names, the data connection goes to the control server.
      {"227 Entering Passive Mode (0,0,0,0,19,137).", 5001, nullptr},
      {"227 Entering Passive Mode (127,0,0,1,19,137).", 5001, nullptr},
      {"227 Entering Passive Mode (H,19,).", -1, "'' is not a valid integer value"},
      {"227 Entering Passive Mode (H,,137).", -1, "'' is not a valid integer value"},  // missing
      {"227 Entering Passive Mode (H,19,1a).", -1, "'1a' is not a valid integer value"},
      {"227 Entering Passive Mode (19,137).", -1, nullptr},  // one comma
      {"227 Entering Passive Mode (5001).", -1, nullptr},    // none
      {"227 Entering Passive Mode", -1, nullptr},            // no digit
      {"2271", -1, nullptr},
      {"227 1", -1, nullptr},  // a digit in the last place only
  };
  for (const PassiveCase& c : cases) {
    // Many cases name port 5001, so each gets an address of its own, where both that port and port
    // 21 are free for its peers.
    const std::string address = TestAddress(static_cast<int>(&c - cases) + 1);
    std::string reply = c.reply;
    std::string numbers = address;
    for (char& ch : numbers)
      if (ch == '.') ch = ',';
    while (reply.find('H') != std::string::npos) reply.replace(reply.find('H'), 1, numbers);
    SCOPED_TRACE(reply);
    // For a reply of several lines the last reply is its final line alone; a reply of one line is
    // taken whole, as npos + 1 is 0.
    const std::string lastLine = reply.substr(reply.rfind('\n') + 1);
    ScriptedPeer peer(address, 21);
    peer.Send("220 ready\r\n").ExpectLine().Send("331 p\r\n").ExpectLine().Send("230 in\r\n");
    peer.ExpectLine().Send("200 binary\r\n").ExpectLine().Send(reply + "\r\n");
    std::string sent = "USER u\r\nPASS p\r\nTYPE I\r\nPASV\r\n";
    // Only a usable port leads to RETR. In the other cases the next command is QUIT, so the client
    // neither sends RETR nor turns to EPSV after a 227 it cannot use.
    if (c.port >= 0) {
      peer.ExpectLine().Send("150 sending\r\n").Send("226 sent\r\n");
      sent += "RETR f\r\n";
    }
    peer.ExpectLine().Send("221 bye\r\n");
    peer.Start();

    ASSERT_GT(FtpConnect(address, "u", "p"), 0);
    if (c.port >= 0) {
      // Has to listen before the retrieval starts, as PASV is sent only then and the client
      // connects to whatever port the reply gives.
      ScriptedPeer data(address, static_cast<std::uint16_t>(c.port));
      data.Send("x").Close();
      data.Start();
      const SocketHandle socket = FtpStartRetrieve("f");
      EXPECT_GT(socket, 0);
      EXPECT_EQ(ReceiveAll(socket), "x");
      EXPECT_TRUE(FtpFinishTransfer(socket));
    } else if (c.message) {
      try {
        FtpStartRetrieve("f");
        ADD_FAILURE() << "nothing raised";
      } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
      // The exception leaves the session usable: the last reply is still the server's line, and
      // the QUIT below goes out as usual.
      EXPECT_EQ(FtpLastReply(), lastLine);
    } else {
      EXPECT_EQ(FtpStartRetrieve("f"), -1);
      EXPECT_EQ(FtpLastReply(), lastLine);
    }
    FtpQuit();
    EXPECT_EQ(peer.Received(), sent + "QUIT\r\n");
  }
}

// The three forms of a line break are tried: CR LF in the user name, a lone LF in the password,
// and both CR LF and a lone CR in file names. Any of them could end the command early and make the
// rest a command of its own.
TEST_F(FtpSockTest, LineBreaksInTheFieldsAreRefusedBeforeTheyAreSent) {
  const struct {
    std::string user, password;
    const char* lastReply;
  } logins[] = {
      {"u\r\nDELE x", "p", "The user name holds a line break"},
      {"u", "p\nDELE x", "The password holds a line break"},
  };
  for (const auto& c : logins) {
    // The control peer is not started yet. The result is the same -3 as for a login the server
    // refuses, and the last reply is the client's own text.
    EXPECT_EQ(FtpConnect(host, c.user, c.password), -3);
    EXPECT_EQ(FtpLastReply(), c.lastReply);
  }
  Greeted();
  Answer("221 bye\r\n");
  ASSERT_GT(Connect(), 0);
  // Refused before anything is sent, even TYPE I, so the record goes straight from PASS to QUIT.
  EXPECT_EQ(FtpStartStore("a\r\nDELE b"), -1);
  EXPECT_EQ(FtpLastReply(), "The file name holds a line break");
  EXPECT_EQ(FtpStartRetrieve("a\rb"), -1);
  FtpQuit();
  // The refused logins never connected: the peer's one connection is the last one.
  EXPECT_EQ(control.Received(), "USER u\r\nPASS p\r\nQUIT\r\n");
}

// No peer is set up at the address, so the connection itself fails. That gives -1, apart from the
// -2 and -3 of a server that was reached and refused.
TEST(FtpConnect, NoServerGivesMinusOneAndSaysSo) {
  EXPECT_EQ(FtpConnect(TestAddress(), "u", "p"), -1);
  EXPECT_EQ(FtpLastReply(), "Server not found");
}

// --- with the real server --------------------------------------------------------------------

class FtpInterop : public ::testing::Test {
 protected:
  const std::string host = TestAddress();
  ScratchDirectory home;
  // Stands last because it is built from host and home, and so that it is destroyed first, before
  // the directory it serves.
  RealServer server{"ftp",
                    host,
                    21,
                    {"--home", home.path().string(), "--user", "telwire", "--password", "secret"}};
};

// The sizes cover the empty file, a single byte, one byte more than 1024, and 10 MiB, which has to
// cross in many pieces.
TEST_F(FtpInterop, FilesCrossByteForByteBothWays) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1025}, std::size_t{10} << 20}) {
    SCOPED_TRACE(size);
    CrossBothWays(host, home.path(), BinaryContent(size));
    // A fatal failure inside CrossBothWays returns only from that function, so it is looked for
    // here, where the server's log can be shown and the remaining sizes left out.
    if (HasFatalFailure()) FAIL() << server.Log();
  }
}

TEST_F(FtpInterop, AWrongPasswordShowsTheServersRefusal) {
  EXPECT_EQ(FtpConnect(host, "telwire", "wrong"), -3);
  // Only the code and the blank behind it are compared, as the wording is up to the server.
  EXPECT_EQ(FtpLastReply().substr(0, 4), "530 ");
}

TEST_F(FtpInterop, AMissingRemoteFileIsRefused) {
  ASSERT_GT(FtpConnect(host, "telwire", "secret"), 0);
  EXPECT_EQ(FtpStartRetrieve("missing.bin"), -1);
  EXPECT_EQ(FtpLastReply().substr(0, 4), "550 ");
  // A refused retrieval leaves the login standing, so it is still ended here.
  FtpQuit();
}

// A refused RETR or STOR is told at once with the server's reply: over TLS the data
// connection's handshake waits for the server's go-ahead, and in the clear the data connection
// the server never served is drained only briefly, not for a whole wait limit (pure-ftpd).
TEST(FtpRefusals, AreToldAtOnceInTheClearAndOverTls) {
  // Each refused start must return within half of this, 3000 ms, so one full wait anywhere in it
  // would fail the test.
  constexpr std::chrono::milliseconds kLimit{6000};
  SocketTimeLimits().wait = kLimit;
  const std::string host = TestAddress();
  test::TestCertificates certificates{{host}};
  // Empty when pure-ftpd can run, otherwise the reason why not.
  const std::string unpacked = test::WhyUnpackedServerCannotRun("usr/sbin/pure-ftpd");
  const struct {
    const char* server;
    bool secure;
    std::vector<std::string> options;
  } forms[] = {
      {"ftp", true, test::With({"--tls-required"}, certificates.ServerOptions())},
      {"pureftpd", false, {"--packages", test::UnpackedServers().string()}},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.server);
    // Passes over this form only; GTEST_SKIP would end the whole test and mark it as skipped
    // although the TLS form ran.
    if (std::string(form.server) == "pureftpd" && !unpacked.empty()) continue;
    ScratchDirectory home;
    RealServer server(form.server, host, 21,
                      test::With(form.options, {"--home", home.path().string()}));
    const SocketHandle control =
        form.secure ? FtpConnectSecure(host, "telwire", "secret", {certificates.File("ca.pem")})
                    : FtpConnect(host, "telwire", "secret");
    ASSERT_GT(control, 0) << FtpLastReply() << server.Log();
    // Both functions have the same signature, so one loop serves them. Each gets a name that must
    // fail for it: a file that is not there to fetch, and a directory that is not there to store
    // into.
    for (const auto& start : {FtpStartRetrieve, FtpStartStore}) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(start(start == FtpStartRetrieve ? "missing.bin" : "nodir/up.bin"), -1);
      EXPECT_LT(std::chrono::steady_clock::now() - began, kLimit / 2);
      EXPECT_EQ(FtpLastReply().substr(0, 1), "5") << FtpLastReply();
    }
    FtpQuit();
  }
  SocketTimeLimits() = TimeLimits{};
}

// pure-ftpd answers PASV with "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", without the
// full stop; its passive ports are chosen so that p2 has two or more digits, or one.
TEST(PureFtpdInterop, FilesCrossThroughAPassiveReplyWithoutTheFullStop) {
  const std::string why = test::WhyUnpackedServerCannotRun("usr/sbin/pure-ftpd");
  if (!why.empty()) GTEST_SKIP() << why;
  // 118 * 256 is 30208, so ports 30218 to 30250 have p1 = 118 and p2 from 10 to 42, and ports
  // 30208 to 30217 have p2 from 0 to 9.
  const struct {
    const char* name;
    const char* ports;
  } cases[] = {{"p2 of 10 to 42", "30218-30250"}, {"p2 of 0 to 9", "30208-30217"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = TestAddress(static_cast<int>(&c - cases));
    ScratchDirectory home;
    RealServer server{"pureftpd",
                      host,
                      21,
                      {"--packages", test::UnpackedServers().string(), "--home",
                       home.path().string(), "--passive-ports", c.ports}};
    CrossBothWays(host, home.path(), BinaryContent(100 * 1024));
    // Adds the log without leaving the loop, so the other port range is still tried. HasFailure
    // speaks for the whole test and stays true once a case has failed.
    if (HasFailure()) ADD_FAILURE() << server.Log();
  }
}

// proftpd sends a welcome file (DisplayConnect) as the free lines of its 220 greeting, and with
// PASV refused ("<Limit PASV> DenyAll") it serves EPSV.
TEST(ProftpdInterop, LogsInPastTheWelcomeLinesAndCrossesFilesByPasvOrEpsv) {
  const std::string why = test::WhyUnpackedServerCannotRun("usr/sbin/proftpd");
  if (!why.empty()) GTEST_SKIP() << why;
  for (const bool refusePasv : {false, true}) {
    SCOPED_TRACE(refusePasv ? "PASV refused" : "PASV served");
    // The bool converts to 0 or 1, which gives each of the two runs its own address.
    const std::string host = TestAddress(refusePasv);
    ScratchDirectory home;
    std::vector<std::string> options = {"--packages", test::UnpackedServers().string(), "--home",
                                        home.path().string()};
    if (refusePasv) options.push_back("--refuse-pasv");
    RealServer server{"proftpd", host, 21, options};
    CrossBothWays(host, home.path(), BinaryContent(100 * 1024));
    if (HasFailure()) ADD_FAILURE() << server.Log();
  }
}

}  // namespace
}  // namespace telwire
