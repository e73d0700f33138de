// Hostile and silent servers: whatever a server sends, or does not send, every client operation
// ends within its time bound, reads no more than its caps, and says what happened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "PlatformCalls.h"
#include "ScriptedPeer.h"
#include "telwire/CommandDialogue.h"
#include "telwire/FileTransfer.h"
#include "telwire/FtpSock.h"
#include "telwire/HttpSock.h"
#include "telwire/HttpTransfer.h"
#include "telwire/MailSubmission.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::OpenDescriptorCount;
using test::ScriptedPeer;
using test::TestAddress;

// The wait limit and the low-speed time during these tests, and room for a slow (sanitizer)
// build: the bounds stay under two limits, which a second wait would take.
constexpr auto kLimit = 1000ms;
constexpr auto kSlack = 500ms;

// The limits are shared settings reached through functions that return references, so a write here
// governs the client calls of the test that follows. A test that needs other limits overwrites
// them in its own body, after SetUp has run.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketTimeLimits().wait = kLimit;
    SocketTimeLimits().lowSpeedTime = kLimit;
    SmtpTimeLimits() = SmtpReplyLimits::All(kLimit);
  }
  // Puts back whole default objects, not only the fields SetUp wrote, so a test may also change
  // HttpResponseLimits or drainAfterExchange without undoing it. GoogleTest runs this after a
  // failed ASSERT too, so one test's limits do not reach the next.
  void TearDown() override {
    SocketTimeLimits() = TimeLimits{};
    SmtpTimeLimits() = SmtpReplyLimits{};
    HttpResponseLimits() = ResponseLimits{};
  }

  // Runs the operation and gives how long it took.
  static Clock::duration Timed(const std::function<void()>& operation) {
    // The steady clock never goes backwards, so a change of the system time during a test cannot
    // bend the measured bound.
    const auto start = Clock::now();
    operation();
    return Clock::now() - start;
  }

  const std::string host = TestAddress();
};

// Sends the prefix, then the block again and again until the client goes away or `most` bytes
// went; `sent` counts them.
void Flood(ScriptedPeer& peer, std::string prefix, std::string block, std::size_t most,
           std::atomic<std::size_t>& sent) {
  // The script gets its own copies of prefix and block, since it may run after Flood has returned.
  // `sent` is held by reference, so the caller must declare it before the peer, which is then
  // destroyed first.
  peer.Do([prefix, block, most, &sent](int socket) {
    auto sendAll = [&](const std::string& bytes) {
      for (std::size_t done = 0; done < bytes.size();) {
        // With MSG_NOSIGNAL a client that has gone shows as a failed send instead of a SIGPIPE
        // that would end the whole test program. A send may take only part of the bytes, so the
        // loop goes on from `done`.
        const ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (!sendAll(prefix)) return;
    // The count is looked at between blocks only, so the total can pass `most`. With a prefix of
    // 19 bytes, blocks of 1 MiB and a limit of 96 MiB, the 96th block still goes and the count
    // ends 19 bytes over.
    while (sent < most && sendAll(block)) {
    }
  });
}

// Sends the bytes one at a time, a pause after each, until the client has gone.
ScriptedPeer& Trickle(ScriptedPeer& peer, const std::string& bytes,
                      std::chrono::milliseconds pause) {
  return peer.Do([bytes, pause](int socket) {
    for (const char byte : bytes) {
      // The first byte sent after the client's close may still be accepted by the kernel and draw
      // a reset, so the end can show one pause later.
      if (::send(socket, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(pause);
    }
  });
}

// Keeps the connection open, silent, until the client closes it (10 s at most).
void HoldUntilTheClientCloses(ScriptedPeer& peer) {
  peer.Do([](int socket) {
    pollfd entry{socket, POLLIN, 0};
    char block[256];
    // Whatever the client still sends is read and dropped. Each read starts a new wait of 10 s;
    // the loop ends when recv gives 0 for the client's close, on an error, or after 10 s without
    // input.
    while (::poll(&entry, 1, 10'000) > 0 && ::recv(socket, block, sizeof block, 0) > 0) {
    }
  });
}

// After the client's close the peer keeps the connection open, as an idle keep-alive server
// may; it sends a byte now and then, which fails once the client is gone.
void IgnoreTheClientsClose(ScriptedPeer& peer) {
  peer.Do([](int socket) {
    pollfd entry{socket, POLLIN, 0};
    char block[256];
    while (::poll(&entry, 1, 10'000) > 0 && ::recv(socket, block, sizeof block, 0) > 0) {
    }
    // 200 rounds of 50 ms keep the connection open for 10 s at most after the client's close, far
    // longer than the time limits the tests set.
    for (int i = 0; i < 200 && ::send(socket, "x", 1, MSG_NOSIGNAL) == 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
}

// Adds whole pieces until the text has at least `size` bytes, so it can run a little over:
// "220-\r\n" repeated to 1,048,576 bytes gives 174,763 pieces, 1,048,578 bytes. The piece must not
// be empty, or the loop would not end.
std::string Repeated(const std::string& piece, std::size_t size) {
  std::string text;
  while (text.size() < size) text += piece;
  return text;
}

// --- a mail cut short -----------------------------------------------------------------------

// An SMTP server with a small receive window that stops reading once DATA is accepted, until
// the test releases it (10 s at most), then reads everything and accepts the mail.
class StalledReader {
 public:
  // The buffer size is set on the listening socket before a client connects, because on Linux the
  // accepted socket takes it over. Setting it after accept would come too late for the window
  // announced in the handshake.
  explicit StalledReader(const std::string& host) : listener_(test::ListenOn(host, 25, 1)) {
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The thread starts in the constructor's body, when every member it uses has been initialized.
    thread_ = std::thread([this] { Serve(); });
  }
  ~StalledReader() {
    // Joins before closing the listener, which the thread may still be polling. Without a Release
    // before it, this join can wait until the 10 s pause in Serve has run out.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  void Release() { release_ = true; }
  // The join comes before the read of received_, which is why that string needs no lock. Call it
  // once the client has closed its connection: Serve reads until then, and the join waits for it.
  std::string Received() {
    Release();
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 10'000) <= 0) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    auto say = [fd](const std::string& line) {
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    };
    // Reads one command line, byte by byte, and records it. Taking single bytes keeps it from
    // reading past the line's end, and recording the commands lets a test find where DATA stood
    // and the mail began.
    auto line = [fd, this] {
      char byte;
      while (::recv(fd, &byte, 1, 0) == 1) {
        received_ += byte;
        if (byte == '\n') return;
      }
    };
    say("220 ready\r\n");
    for (const char* reply :
         {"250 hello\r\n", "250 sender\r\n", "250 recipient\r\n", "354 go\r\n"}) {
      line();
      say(reply);
    }
    // Nothing is read during this pause, so first this socket's small receive buffer fills and
    // then the client's send buffer, and the client's sends come to a halt. The flag is looked at
    // every 10 ms, 1000 times.
    for (int i = 0; i < 1000 && !release_; ++i) std::this_thread::sleep_for(10ms);
    char block[65536];
    ssize_t n;
    while ((n = ::recv(fd, block, sizeof block, 0)) > 0) {
      received_.append(block, static_cast<std::size_t>(n));
      // The test is on all the text so far, not on the last block, so a final dot split between
      // two reads is still found.
      if (received_.ends_with("\r\n.\r\n")) say("250 queued\r\n");
    }
    ::close(fd);
  }

  int listener_;
  // Set by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> release_ = false;
  std::string received_;
  std::thread thread_;
};

TEST_F(Hostile, AMailCutShortIsNeverReportedAsSent) {
  StalledReader server(host);
  // 16 MiB are meant to outgrow the socket buffers, so that the client is still in the middle of
  // the body when the reader stalls. The line is 38 bytes long, so a lost or doubled piece whose
  // length is no multiple of 38 shifts the pattern and shows in the comparison below.
  const std::string body = Repeated("0123456789abcdefghijklmnopqrstuvwxyz\r\n", 16 << 20);
  ASSERT_GT(SmtpConnect(host), 0);
  ASSERT_TRUE(SmtpMailFrom("a@localhost"));
  ASSERT_TRUE(SmtpRcptTo("b@localhost"));
  EXPECT_FALSE(SmtpSendMessage("a@localhost", "b@localhost", "s", body));
  // Released before SmtpClose, so the server is reading again while the client closes and does not
  // sit out the rest of its pause.
  server.Release();
  EXPECT_EQ(SmtpLastReply(), "The server took less than 1 KiB in 1 s");
  SmtpClose();
  const std::string received = server.Received();
  const std::size_t data = received.find("DATA\r\n");
  ASSERT_NE(data, std::string::npos);
  // Skips the six bytes of "DATA\r\n".
  const std::string mail = received.substr(data + 6);
  EXPECT_LT(mail.size(), body.size()) << "the server read the whole body: nothing stalled";
  // The final dot tells the server that the mail is complete. Sent after a cut body, it would have
  // the server queue half a mail as a whole one.
  EXPECT_FALSE(mail.ends_with("\r\n.\r\n")) << "a dot followed a body cut short";
  // Every byte that went out went once, in order: what the server got starts the mail.
  const std::size_t bodyStart = mail.find("\r\n\r\n\r\n") + 6;
  // find gives npos when the empty lines are missing, and npos + 6 wraps round to 5 in unsigned
  // arithmetic. Comparing with the same sum recognizes that case; comparing with npos would not.
  ASSERT_NE(bodyStart, std::string::npos + 6);
  // Compares as many bytes of the body as arrived. EXPECT_TRUE on the result keeps a failure from
  // printing megabytes of text, as EXPECT_EQ on the strings would.
  EXPECT_TRUE(body.compare(0, mail.size() - bodyStart, mail, bodyStart) == 0)
      << "the body that arrived is not a prefix of the body sent";
}

// --- floods -------------------------------------------------------------------------------

// Lines without end, as the source of a transfer that the server stops reading.
std::ptrdiff_t EndlessLines(char* buffer, std::size_t capacity) {
  // Gives lines of 63 x and a line feed and fills the whole buffer on each call, so the source
  // never reports an end. The pattern starts anew with every call.
  for (std::size_t i = 0; i < capacity; ++i) buffer[i] = i % 64 == 63 ? '\n' : 'x';
  return static_cast<std::ptrdiff_t>(capacity);
}

// An FTP control connection that answers each command by its verb, the passive reply naming
// the data port, until QUIT.
void AnswerFtp(ScriptedPeer& control, const std::string& host, Port data) {
  // The passive reply carries the address with commas for dots, then the port as two numbers, high
  // byte first. Port 50000 goes out as 195,80, since 195 * 256 + 80 = 50000.
  control.Send("220 ready\r\n").Do([host, data](int socket) {
    std::string numbers = host;
    for (char& c : numbers)
      if (c == '.') c = ',';
    const std::map<std::string, std::string> replies = {
        {"USER", "331 password?"},
        {"PASS", "230 in"},
        {"TYPE", "200 binary"},
        {"PASV", "227 Entering Passive Mode (" + numbers + "," + std::to_string(data / 256) + "," +
                     std::to_string(data % 256) + ")."},
        {"STOR", "150 go ahead"},
        {"QUIT", "221 bye"}};
    std::string line;
    char byte;
    while (::recv(socket, &byte, 1, 0) == 1) {
      if (byte != '\n') {
        line += byte;
        continue;
      }
      // The verb ends at the first space or carriage return: "USER u\r" and "PASV\r" give USER and
      // PASV. If neither is there, find_first_of gives npos and substr takes the whole line.
      const auto found = replies.find(line.substr(0, line.find_first_of(" \r")));
      const std::string reply = (found != replies.end() ? found->second : "502 no") + "\r\n";
      ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (line.starts_with("QUIT")) return;
      line.clear();
    }
  });
}

// A server that stops reading stalls the send: the operation ends within the low-speed limit
// as too slow, saying what it was sending, never as a connection that broke off.
TEST_F(Hostile, AServerThatStopsReadingIsTooSlowNotBrokenOff) {
  // Each row builds its servers inside `run`, so they live only as long as the operation, and each
  // gives back the outcome of the send itself, to be held against the one kind and the row's
  // message.
  const struct {
    const char* name;
    std::function<Outcome()> run;
    std::string message;
  } rows[] = {
      {"mail",
       [&] {
         StalledReader server(host);
         const Submission sent =
             SubmitMail({host, 25}, {"a@localhost", {"b@localhost"}}, ByteSource(EndlessLines));
         // Without the release the destructor's join would wait for the rest of the reader's 10 s.
         server.Release();
         return sent.outcome;
       },
       "The server took less than 1 KiB in 1 s while sending the message"},
      {"put",
       [&] {
         // Port 0 lets the system choose a free port; data.port() then puts the chosen one into
         // the passive reply.
         ScriptedPeer data(host, 0);
         // The stall is 2 s, twice the low-speed limit, so the client's limit runs out before the
         // peer moves on.
         data.Stall(2 * kLimit);
         data.Start();
         ScriptedPeer control(host, 2121);
         AnswerFtp(control, host, data.port());
         control.Start();
         FileTransferSession session;
         const Outcome opened = OpenFileTransfer(session, {host, 2121}, "u", "p");
         // A session that did not open gives its own outcome, so the row fails with the real
         // reason instead of that of a store that could not work.
         if (!opened) return opened;
         const Outcome stored = StoreFile(session, "f", EndlessLines);
         CloseFileTransfer(session);
         return stored;
       },
       "The server took less than 1 KiB in 1 s while sending the data"},
      {"POST",
       [&] {
         ScriptedPeer server(host, 80);
         server.Stall(2 * kLimit);
         server.Start();
         HttpRequest request;
         request.method = HttpMethod::Post;
         request.url = "http://" + host + "/";
         request.body = [] { return ByteSource(EndlessLines); };
         // Declares 4 GiB, far more than can go out before the limit, so the body cannot end by
         // being complete. The shift is done in 64 bits because 1 << 32 does not fit an int of 32
         // bits.
         request.bodyLength = std::uint64_t{1} << 32;
         request.continueWait = {};  // the body goes at once
         HttpResponse response;
         return TransferPage(request, response, [](std::string_view) { return true; });
       },
       "The server took less than 1 KiB in 1 s while sending the request's body"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = row.run();
    EXPECT_EQ(outcome.kind, OutcomeKind::TooSlow) << outcome.message;
    EXPECT_EQ(outcome.message, row.message);
  }
}

TEST_F(Hostile, EveryByteOfAPageCountsTowardItsCap) {
  constexpr std::size_t kCap = 64 * 1024;
  constexpr std::size_t kFlood = 96 << 20;  // more than the sockets' buffers can hold
  HttpResponseLimits() = {kCap, kCap};
  SocketTimeLimits().lowSpeedTime = 10s;  // the floods are fast; the caps end them
  // An HTTP/1.0 answer without a length has a body that runs until the server closes. The flood
  // does not close while the client takes its bytes, so the cap has to end the read.
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
  const struct {
    const char* name;
    std::string prefix, block;
  } cases[] = {
      {"a body of bare LF", ok, std::string(1 << 20, '\n')},
      {"a body of CR LF", ok, Repeated("\r\n", 1 << 20)},
      {"a body line of lone CRs", ok, std::string(1 << 20, '\r')},
      {"a header line of lone CRs", "HTTP/1.0 200 OK\r\nX: ", std::string(1 << 20, '\r')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index, found by subtracting pointers. It needs `c` to be a reference into the
    // array; a copy would have an unrelated address.
    const std::string address = TestAddress(static_cast<int>(&c - cases));
    std::atomic<std::size_t> sent = 0;
    ScriptedPeer peer(address, 80);
    Flood(peer.ExpectLinesUntil(""), c.prefix, c.block, kFlood, sent);
    peer.Start();
    std::string header, body;
    FetchPage(address, "/", header, body);
    peer.Received();
    EXPECT_LE(header.size(), kCap);
    // A body that passes its cap is dropped whole; the caller gets no cut piece of it that could
    // pass for the page.
    EXPECT_EQ(body, "");
    // `sent` counts what the kernel accepted, including bytes that sat in socket buffers and were
    // never read. The bound is therefore 48 MiB and not the cap of 64 KiB.
    EXPECT_LT(sent.load(), kFlood / 2) << "the page was read past its cap";
  }
}

TEST_F(Hostile, EveryByteOfAReplyCountsTowardItsCaps) {
  // A hyphen after the code announces a further line, so the rows with "220-" form one reply that
  // never ends and grows until the cap for a whole reply stops it. The first row has a space there
  // but never sends its line feed, so it is the line itself that grows.
  const struct {
    const char* name;
    std::string block;  // sent again and again
    std::size_t cap;    // the cap it runs into
  } cases[] = {
      {"one reply line of lone CRs", "220 " + std::string(1 << 20, '\r'), kReplyLineLimit},
      {"continuation lines padded with lone CRs", "220-" + std::string(60'000, '\r') + "\n",
       kReplyLimit},
      {"continuation lines ending in bare LF", Repeated("220-\n", 1 << 20), kReplyLimit},
      {"continuation lines ending in CR LF", Repeated("220-\r\n", 1 << 20), kReplyLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = TestAddress(static_cast<int>(&c - cases));
    std::atomic<std::size_t> sent = 0;
    ScriptedPeer peer(address, 21);
    Flood(peer, "", c.block, std::size_t{64} << 20, sent);
    peer.Start();
    CommandDialogue dialogue;
    EXPECT_EQ(OpenDialogue(dialogue, address, 21, '2', {}), -2);
    EXPECT_EQ(LastReply(dialogue), kTooMuchReply);
    // BytesTaken is held against the cap with a margin of 128 bytes. Lone CRs and line ends have
    // to count in full: if they were dropped before counting, the client would read on far past
    // this bound.
    EXPECT_LE(BytesTaken(dialogue.input), static_cast<std::int64_t>(c.cap + 128));
    peer.Received();
  }
}

// --- trickles, silence, and what is said of them ----------------------------------------------

struct Bounded {
  const char* name;
  Port port;
  // Adds the server's steps to the peer before it starts.
  std::function<void(ScriptedPeer&)> script;
  std::function<void()> operation;  // runs the client, checking what it gives
};

// A byte every 100 ms would renew a wait of 1 s that began again at each read, and the client
// would stay to the end. The three trickles last about 4.1 s, 3 s and 3.5 s, so only a deadline
// over the whole step ends them within the 1.5 s allowed.
TEST_F(Hostile, ATrickleIsCutAtOneDeadline) {
  const Bounded cases[] = {
      {"a greeting, a byte every 100 ms", 25,
       [](ScriptedPeer& peer) {
         Trickle(peer, "220 ready" + std::string(30, '.') + "\r\n", 100ms);
       },
       [this] {
         EXPECT_EQ(SmtpConnect(host), -2);
         EXPECT_EQ(SmtpLastReply(), "The server did not answer within 1 s");
       }},
      {"a page body, a byte every 100 ms", 80,
       [](ScriptedPeer& peer) {
         Trickle(peer.ExpectLinesUntil("").Send("HTTP/1.0 200 OK\r\n\r\n"), std::string(30, 'b'),
                 100ms);
       },
       [this] {
         std::string header, body;
         FetchPage(host, "/", header, body);
         EXPECT_EQ(header, "HTTP/1.0 200 OK");
         // The header came whole and is kept. At ten bytes a second only about a third of the 30
         // bytes can arrive before the limit.
         EXPECT_LT(body.size(), 30u);
       }},
      {"a retrieved message, a byte every 100 ms", 110,
       [](ScriptedPeer& peer) {
         peer.Send("+OK ready\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
         Trickle(peer.ExpectLine().Send("+OK\r\n"), std::string(30, 'm') + "\r\n.\r\n", 100ms);
       },
       [this] {
         ASSERT_GT(PopConnect(host, "u", "p"), 0);
         EXPECT_NE(PopRetrieve(1), std::string(30, 'm') + "\r\n");
         PopQuit();
         // Read after PopQuit, so this also checks that the logout leaves the reason for the
         // failure in place.
         EXPECT_EQ(PopLastReply(), "The server sent less than 1 KiB in 1 s");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(host, c.port);
    c.script(peer);
    peer.Start();
    EXPECT_LT(Timed(c.operation), kLimit + kSlack);
    peer.Received();
  }
}

TEST_F(Hostile, ASilentServerHoldsAClientOneWaitLimitAndIsNamed) {
  const std::string timedOut = "The server did not answer within 1 s";
  const struct {
    const char* name;
    Port port;
    std::function<SocketHandle()> connect;
    std::function<std::string()> lastReply;
  } cases[] = {
      {"SMTP", 25, [this] { return SmtpConnect(host); }, SmtpLastReply},
      {"FTP", 21, [this] { return FtpConnect(host, "u", "p"); }, FtpLastReply},
      {"POP3", 110, [this] { return PopConnect(host, "u", "p"); }, PopLastReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Listener silent(host, c.port);  // connects, and never says a word
    // Counted after the listener has opened, so its descriptor is in both counts and a difference
    // can only come from the client's failed connect.
    const int before = OpenDescriptorCount();
    SocketHandle result = 0;
    EXPECT_LT(Timed([&] { result = c.connect(); }), kLimit + kSlack)
        << "a second wait followed the first";
    EXPECT_EQ(result, -2);
    EXPECT_EQ(c.lastReply(), timedOut);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

// A reply still coming when its deadline passes is no silence: the outcome says which it was.
TEST_F(Hostile, AReplyStillComingAtItsDeadlineIsToldApartFromSilence) {
  const struct {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    std::string said;
  } cases[] = {
      {"a silent server", [](ScriptedPeer& peer) { peer.Stall(kLimit + kSlack); },
       "The server sent nothing in time while "},
      {"a greeting of lines without end, one every 50 ms",
       [](ScriptedPeer& peer) {
         // 30 lines at 50 ms each last 1.5 s, past the limit of 1 s, and each is a continuation
         // line. The client thus has bytes in hand at its deadline but no complete reply.
         for (int i = 0; i < 30; ++i) peer.Send("220-more\r\n").Stall(50ms);
       },
       "The server did not finish in time while "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(host, 25);
    c.script(peer);
    peer.Start();
    const Submission sent = SubmitMail({host, 25}, {"a@localhost", {"b@localhost"}}, "body");
    EXPECT_EQ(sent.outcome.kind, OutcomeKind::TimedOut);
    // Only the start is compared, since the message goes on to name the step that was under way.
    EXPECT_TRUE(sent.outcome.message.starts_with(c.said)) << sent.outcome.message;
  }
}

TEST_F(Hostile, AfterATimeoutTheLogoutSendsQuitAndWaitsForNothing) {
  ScriptedPeer control(host, 21);
  control.Send("220 ready\r\n").ExpectLine().Send("331 pw\r\n").ExpectLine().Send("230 in\r\n");
  // A passive port nobody listens on, and then silence: no reply to RETR, none to QUIT.
  control.ExpectLine().Send("200 binary\r\n").ExpectLine();
  // The last two numbers give the port: 0 * 256 + 9 = 9. The two ExpectLine steps after it take
  // RETR and QUIT without an answer.
  control.Send("227 Entering Passive Mode (127,0,0,1,0,9).\r\n").ExpectLine().ExpectLine();
  HoldUntilTheClientCloses(control);
  control.Start();
  ASSERT_GT(FtpConnect(host, "u", "p"), 0);
  // The one wait allowed in this span is the one for the reply to RETR. A logout that waited for
  // its own reply would bring the time to 2 s, over the bound of 1.5 s.
  const auto took = Timed([] {
    EXPECT_EQ(FtpStartRetrieve("f"), -1);
    FtpQuit();
  });
  EXPECT_LT(took, kLimit + kSlack) << "the logout waited on a dead connection";
  EXPECT_EQ(FtpLastReply(), "The server did not answer within 1 s");
  EXPECT_EQ(control.Received(), "USER u\r\nPASS p\r\nTYPE I\r\nPASV\r\nRETR f\r\nQUIT\r\n");
}

TEST_F(Hostile, AFileCutShortByTheLowSpeedLimitIsNoSuccessWhateverTheServerSays) {
  ScriptedPeer data(host, 0);
  // The whole file would take 10 s, so the client's low-speed limit cuts it after about a tenth.
  Trickle(data, std::string(100, 'f'), 100ms);
  data.Start();
  ScriptedPeer control(host, 21);
  control.Send("220 ready\r\n").ExpectLine().Send("331 pw\r\n").ExpectLine().Send("230 in\r\n");
  control.ExpectLine().Send("200 binary\r\n").ExpectLine();
  std::string numbers =
      host + "," + std::to_string(data.port() / 256) + "," + std::to_string(data.port() % 256);
  for (char& c : numbers)
    if (c == '.') c = ',';
  control.Send("227 Entering Passive Mode (" + numbers + ").\r\n").ExpectLine();
  // The 226 follows the 150 at once, while the data is still trickling. The server's word for
  // success is therefore there to be read when the client finishes the transfer.
  control.Send("150 sending\r\n").Send("226 sent\r\n").ExpectLine().Send("221 bye\r\n");
  control.Start();
  ASSERT_GT(FtpConnect(host, "u", "p"), 0);
  const SocketHandle socket = FtpStartRetrieve("f");
  ASSERT_GT(socket, 0);
  char block[64];
  std::size_t received = 0;
  // This is the client library's recv, which keeps the low-speed limit, and not the platform's. A
  // result of 0 or below ends the loop, so the reason has to be asked for separately afterwards.
  for (int n; (n = telwire::recv(socket, block, sizeof block, 0)) > 0;) received += n;
  EXPECT_LT(received, 100u);
  EXPECT_EQ(HowConnectionFailed(socket), ConnectionFailure::TooSlow);
  // The transfer has failed whatever the reply says, but the 226 must still be taken off the
  // control connection. Left there, it would be read as the answer to QUIT, and the last reply
  // below would not be 221.
  EXPECT_FALSE(FtpFinishTransfer(socket));
  EXPECT_EQ(FtpLastReply(), "The data connection timed out");
  FtpQuit();
  EXPECT_EQ(FtpLastReply(), "221 bye") << "the session stayed in step";
}

// --- answers without a body -------------------------------------------------------------------

// Once the exchange is complete, the close drains for its own short time, not the wait limit.
TEST_F(Hostile, AfterACompleteExchangeThePeersOpenConnectionHoldsTheCloseBriefly) {
  // A tenth of the wait limit: a close that drained for the wait limit instead would alone use up
  // the 1 s that each ending is allowed.
  SocketTimeLimits().drainAfterExchange = 100ms;
  const struct {
    const char* name;
    Port port;
    std::function<void(ScriptedPeer&)> script;
    std::function<void()> before;  // not timed
    std::function<void()> ending;  // timed
  } cases[] = {
      {"a 304", 80,
       [](ScriptedPeer& peer) {
         peer.ExpectLinesUntil("").Send("HTTP/1.1 304 Not Modified\r\n\r\n");
       },
       [] {},
       [this] {
         std::string header, body;
         FetchPage(host, "/", header, body);
         EXPECT_EQ(header, "HTTP/1.1 304 Not Modified");
       }},
      {"a page of its Content-Length", 80,
       [](ScriptedPeer& peer) {
         peer.ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab");
       },
       [] {},
       [this] {
         std::string header, body;
         FetchPage(host, "/", header, body);
         EXPECT_EQ(body, "ab");
       }},
      {"the reply to QUIT, POP3", 110,
       [](ScriptedPeer& peer) {
         peer.Send("+OK\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
         peer.ExpectLine().Send("+OK bye\r\n");
       },
       [this] { ASSERT_GT(PopConnect(host, "u", "p"), 0); }, [] { PopQuit(); }},
      {"the reply to QUIT, FTP", 21,
       [](ScriptedPeer& peer) {
         peer.Send("220 hi\r\n").ExpectLine().Send("331 pw\r\n").ExpectLine().Send("230 in\r\n");
         peer.ExpectLine().Send("221 bye\r\n");
       },
       [this] { ASSERT_GT(FtpConnect(host, "u", "p"), 0); }, [] { FtpQuit(); }},
      {"the reply to the final dot", 25,
       [](ScriptedPeer& peer) {
         peer.Send("220 hi\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n");
         peer.ExpectLine().Send("250 ok\r\n").ExpectLine().Send("354 go\r\n");
         peer.ExpectLinesUntil(".").Send("250 queued\r\n");
       },
       [this] {
         ASSERT_GT(SmtpConnect(host), 0);
         ASSERT_TRUE(SmtpMailFrom("a@b") && SmtpRcptTo("c@d"));
       },
       [] { EXPECT_TRUE(SmtpSendMessage("a@b", "c@d", "s", "x")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(host, c.port);
    c.script(peer);
    // Added after the row's own steps, so the peer first completes the exchange and only then
    // holds the connection open.
    IgnoreTheClientsClose(peer);
    peer.Start();
    // An ASSERT inside this function returns from the function alone; the failure is recorded, but
    // the loop goes on to the ending.
    c.before();
    EXPECT_LT(Timed(c.ending), kLimit) << "the close drained for the whole wait limit";
    peer.Received();
  }
}

TEST_F(Hostile, AnAnswerWithoutABodyEndsAtItsHeaderOnAKeptAliveConnection) {
  SocketTimeLimits() = TimeLimits{};  // the full limits: only the end of the header may end it
  const struct {
    const char* name;
    std::string response;
    // The header as FetchPage gives it, its lines run together without their CR LF.
    std::string header;
  } cases[] = {
      {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
       "HTTP/1.1 304 Not ModifiedETag: \"x\""},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 304 Not ModifiedContent-Length: 5"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content"},
      {"1xx", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = TestAddress(static_cast<int>(&c - cases));
    ScriptedPeer peer(address, 80);
    bool clientClosedFirst = false;
    // Answers, then holds the connection open until the client closes (or 5 s pass).
    peer.ExpectLinesUntil("").Send(c.response).Do([&clientClosedFirst](int socket) {
      pollfd entry{socket, POLLIN, 0};
      char byte;
      // True only for an orderly close by the client within 5 s, where recv gives 0. A timeout, an
      // error or a further byte from the client leaves it false.
      clientClosedFirst = ::poll(&entry, 1, 5000) > 0 && ::recv(socket, &byte, 1, 0) == 0;
    });
    peer.Start();
    std::string header, body;
    // The full limits are in force here and the server waits up to 5 s, so a client that waited
    // for a body or for the server's close would pass this bound.
    EXPECT_LT(Timed([&] { FetchPage(address, "/", header, body); }), 2s);
    peer.Received();
    EXPECT_TRUE(clientClosedFirst) << "the client waited for the server's close";
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(body, "");
  }
}

// --- fields and lengths --------------------------------------------------------------------------

TEST_F(Hostile, TextsThatWouldAddLinesOrEndEarlyAreRefusedBeforeAnythingIsSent) {
  // The length is given because a string built from "\0" alone would stop at the NUL and be empty.
  const std::string nul("\0", 1);
  const test::Listener server(host, 80);
  for (const auto& [h, path, extra] : std::vector<std::array<std::string, 3>>{
           {host, "/", "X-A: 1\r\nX-B: 2"},
           {host, "/", "X-A: 1\n"},
           {host, "/", "X-A: 1" + nul},
           {host, "/a" + nul + "b", ""},
           {host + nul + "x", "/", ""},
       }) {
    // `header` carries the extra request lines in and the answer's header out. A refused call must
    // leave it as it was and still clear `body`, so an old page cannot pass for the answer.
    std::string header = extra, body = "stale";
    FetchPage(h, path, header, body);
    EXPECT_EQ(header, extra);
    EXPECT_EQ(body, "");
  }
  EXPECT_FALSE(server.Reached()) << "a request went out";

  const test::Listener ftp(host, 21), pop(host, 110);
  // A text refused before connecting gives -3, distinct from the -2 that the tests above get from
  // a server that does not answer.
  EXPECT_EQ(FtpConnect(host, "u" + nul + "x", "p"), -3);
  EXPECT_EQ(PopConnect(host, "u", "p" + nul), -3);
  EXPECT_EQ(PopLastReply(), "The password holds a NUL");
  EXPECT_FALSE(ftp.Reached());
  EXPECT_FALSE(pop.Reached());
}

TEST_F(Hostile, ALengthThatIsNotDigitsOnlyIsNotTrusted) {
  const struct {
    const char* name;
    std::string lengths;
  } cases[] = {
      {"a second length of letters", "Content-Length: 4\r\nContent-Length: 4x\r\n"},
      {"a sign", "Content-Length: +4\r\n"},
      {"nothing", "Content-Length: \r\nContent-Length: 4\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = TestAddress(static_cast<int>(&c - cases));
    ScriptedPeer peer(address, 80);
    // Eight bytes of body follow. A client that took the 4 from any of these headers would return
    // "abcd", so the full text shows that one bad length spoils a good one beside it.
    peer.ExpectLinesUntil("").Send("HTTP/1.1 200 OK\r\n" + c.lengths + "\r\nabcdEFGH").Close();
    peer.Start();
    std::string header, body;
    FetchPage(address, "/", header, body);
    EXPECT_EQ(body, "abcdEFGH") << "read to the server's close";
  }
}

TEST_F(Hostile, AnExceptionInTheFetchLeavesNoSocketOpen) {
  // Counted before the peer exists and again after the inner block has destroyed it, so the peer's
  // own sockets do not enter the comparison.
  const int before = OpenDescriptorCount();
  {
    ScriptedPeer peer(host, 80);
    peer.ExpectLinesUntil("").Send("HTTP/1.0 200 OK\r\n\r\nbody\r\n");
    peer.Start();
    const PlatformCalls saved = Platform();
    Platform().recv = [](int, void*, std::size_t, int) -> ssize_t {
      // The real recv goes back before the throw, so a read made while the fetch cleans up works
      // instead of throwing a second time.
      Platform().recv = RealPlatform().recv;  // once
      throw std::runtime_error("out of the blue");
    };
    std::string header, body;
    EXPECT_THROW(FetchPage(host, "/", header, body), std::runtime_error);
    Platform() = saved;
    peer.Received();
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace telwire
