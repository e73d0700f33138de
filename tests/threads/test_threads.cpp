// Several threads at once, as a library user runs them: each with connections of its own (the
// page fetches, plain and secure, and the socket layer's text channel), the SMTP, FTP and POP3
// clients' one dialogue each taken under the caller's lock, a trace sink set all the while; and
// a socket closed from another thread to cancel a receive that waits on it. The tree of
// scripts/test --tsan runs these under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RealServer.h"
#include "ScriptedPeer.h"
#include "telwire/CookieJar.h"
#include "telwire/FtpSock.h"
#include "telwire/HttpSession.h"
#include "telwire/HttpSock.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/Tls.h"
#include "telwire/Trace.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RealServer;
using test::ScratchDirectory;
using test::TestAddress;
using test::TestCertificates;

constexpr int kThreads = 4;
constexpr int kRounds = 8;
const std::string kPage = "<p>the same page for every thread</p>";  // one line, no line end
const std::string kFile = "the same file for every thread\n";

// The servers of every client on the test's address, and the certificates for it.
class Threads : public ::testing::Test {
 protected:
  Threads() {
    test::WriteFile(site.path() / "index.html", kPage);
    test::WriteFile(home.path() / "file", kFile);
    test::WriteFile(messages.path() / "1", "Subject: one\r\n\r\nbody\r\n");
    std::vector<std::string> web = {"--root", site.path().string()};
    for (const std::string& option : certificates.ServerOptions()) web.push_back(option);
    servers.push_back(std::make_unique<RealServer>("nginx", host, 443, web));
    servers.push_back(std::make_unique<RealServer>("smtp", host, 25));
    servers.push_back(std::make_unique<RealServer>(
        "ftp", host, 21, std::vector<std::string>{"--home", home.path().string()}));
    if (test::CanSwitchUsers()) {
      servers.push_back(std::make_unique<RealServer>(
          "pop3", host, 110,
          std::vector<std::string>{"--user", "demo", "--password", "secret", "--messages",
                                   messages.path().string()}));
    }
  }
  ~Threads() override { SetTraceSink({}); }

  const std::string host = TestAddress();
  const std::string nobody = TestAddress(1);  // nothing listens there
  TestCertificates certificates{{host}};
  ScratchDirectory site, home, messages;
  std::vector<std::unique_ptr<RealServer>> servers;
};

// The status line of a page asked for over the socket layer's own text channel.
std::string StatusOverTheTextChannel(const std::string& host) {
  const SocketHandle socket = OpenTcpConnection(host, 80);
  if (socket <= 0) return "no connection";
  SocketTextStream input, output;
  AttachTextChannel(socket, input, output);
  TransmitLine(output, "GET / HTTP/1.0");
  TransmitLine(output, "");
  const std::string status = ReceiveLine(input);
  CloseStream(output);
  return status;
}

// One round of the clients whose dialogue is the client's own: under the caller's lock.
void MailFileAndMailbox(const std::string& host, std::mutex& clients) {
  const std::lock_guard lock(clients);
  ASSERT_GT(SmtpConnect(host), 0) << SmtpLastReply();
  EXPECT_TRUE(SmtpMailFrom("a@localhost") && SmtpRcptTo("b@localhost") &&
              SmtpSendMessage("a@localhost", "b@localhost", "s", "body"))
      << SmtpLastReply();
  SmtpClose();

  ASSERT_GT(FtpConnect(host, "telwire", "secret"), 0) << FtpLastReply();
  const SocketHandle data = FtpStartRetrieve("file");
  ASSERT_GT(data, 0) << FtpLastReply();
  std::string received;
  char block[256];
  for (int n; (n = telwire::recv(data, block, sizeof block, 0)) > 0;) received.append(block, n);
  EXPECT_TRUE(FtpFinishTransfer(data)) << FtpLastReply();
  EXPECT_EQ(received, kFile);
  FtpQuit();

  if (!test::CanSwitchUsers()) return;  // dovecot needs real root
  ASSERT_GT(PopConnect(host, "demo", "secret"), 0) << PopLastReply();
  EXPECT_EQ(PopMessageCount(), 1);
  PopQuit();
}

TEST_F(Threads, EachWithItsOwnConnectionsOfEveryClientAndATraceSink) {
  // The sink itself takes no lock: the layer tells it one event at a time.
  std::map<TraceKind, int> told;
  SetTraceSink([&told](const TraceEvent& event) { ++told[event.kind]; });
  const TlsOptions tls{certificates.File("ca.pem")};
  std::mutex clients;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::string header, body;
        FetchPage(host, "/", header, body);
        EXPECT_EQ(body, kPage);
        // Each thread's failure text is its own, whatever the others' fetches say.
        EXPECT_TRUE(FetchSecurePage(host, "/", header, body, tls)) << HttpLastFailure();
        EXPECT_EQ(HttpLastFailure(), "");
        EXPECT_FALSE(FetchSecurePage(nobody, "/", header, body, tls));
        EXPECT_EQ(HttpLastFailure(), "Server not found");
        EXPECT_EQ(LastConnectFailure(), ConnectFailure::Refused);
        EXPECT_EQ(StatusOverTheTextChannel(host).rfind("HTTP/1.1 200 OK", 0), 0u);
        MailFileAndMailbox(host, clients);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  SetTraceSink({});
  EXPECT_GT(told[TraceKind::Connected], kThreads * kRounds);
  EXPECT_EQ(told[TraceKind::Connected], told[TraceKind::Closed]);
}

// One HTTP session shared by the threads: each transfer on a connection of its own, taken
// from and put back in the one pool, and the TLS session kept by one connection resumed by the
// others' new ones.
TEST_F(Threads, ShareOneHttpSession) {
  std::atomic<int> connected = 0;
  SetTraceSink([&connected](const TraceEvent& event) {
    if (event.kind == TraceKind::Connected) ++connected;
  });
  HttpSession session({2, 3, std::chrono::milliseconds(60'000)});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (const char* scheme : {"http", "https"}) {
          for (const bool closes : {false, true}) {
            HttpRequest request;
            request.url = std::string(scheme) + "://" + host + "/index.html";
            request.tls = {certificates.File("ca.pem")};
            if (closes) request.fields = {{"Connection", "close"}};
            HttpResponse response;
            std::string body;
            const Outcome outcome = session.Transfer(request, response, [&](std::string_view b) {
              body.append(b);
              return true;
            });
            EXPECT_TRUE(outcome) << outcome.message;
            EXPECT_EQ(body, kPage);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  SetTraceSink({});
  EXPECT_LE(session.IdleConnections(), 3u);
  // Half the requests ask for the close; most of the others find a kept connection.
  EXPECT_LT(connected.load(), kThreads * kRounds * 3);
}

// Threads storing, sending and writing out the cookies of one jar at once, as the transfers of
// a shared session do: each thread's cookies all kept, each request given its own.
TEST(ThreadsWithoutServers, ShareOneCookieJar) {
  CookieJar jar;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&jar, t] {
      Url own;
      ASSERT_TRUE(ParseUrl("http://host" + std::to_string(t) + ".test/", own));
      std::string sent;
      for (int round = 0; round < kRounds; ++round) {
        const std::string cookie = "n" + std::to_string(round) + "=" + std::to_string(t);
        EXPECT_TRUE(jar.Store(own, cookie));
        sent += (sent.empty() ? "" : "; ") + cookie;
        EXPECT_EQ(jar.CookieFieldFor(own), sent);
        EXPECT_NE(jar.NetscapeText().find("\t" + cookie.substr(0, cookie.find('=')) + "\t"),
                  std::string::npos);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(jar.Cookies().size(), static_cast<std::size_t>(kThreads * kRounds));
}

// A receive waiting on a silent server, cancelled by a close from another thread: it ends then,
// not at its time limit, and leaves the connection made next (likely under the same number)
// as it was.
TEST_F(Threads, AReceiveCancelledByACloseEndsThenAndLeavesTheNextConnectionAlone) {
  const std::string silent = TestAddress(2);
  const int listener = test::ListenOn(silent, 7000, 64);
  ASSERT_GE(listener, 0);
  SocketTimeLimits().wait = 2s;
  for (int i = 0; i < 5; ++i) {
    const SocketHandle waiting = OpenTcpConnection(silent, 7000);
    ASSERT_GT(waiting, 0);
    std::atomic<bool> receiving = false;
    int received = 1;
    auto took = Clock::duration::zero();
    std::thread receiver([&] {
      char block[16];
      receiving = true;
      const auto start = Clock::now();
      received = telwire::recv(waiting, block, sizeof block, 0);
      took = Clock::now() - start;
    });
    while (!receiving) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // the receive is waiting by now
    EXPECT_EQ(closesocket(waiting), 0);
    const SocketHandle next = OpenTcpConnection(silent, 7000);
    receiver.join();
    EXPECT_LE(received, 0);
    EXPECT_LT(took, SocketTimeLimits().wait) << "the receive waited out its limit";
    EXPECT_EQ(HowConnectionFailed(next), ConnectionFailure::None);
    closesocket(next);
  }
  SocketTimeLimits() = TimeLimits{};
  ::close(listener);
}

}  // namespace
}  // namespace telwire
