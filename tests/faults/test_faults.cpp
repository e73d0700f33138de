// Every client dialogue broken at every step, in every way: the operation ends, reports failure
// (never success) where the break comes before its last judged reply, raises nothing, and
// leaves no descriptor open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "FaultInjection.h"
#include "telwire/FtpSock.h"
#include "telwire/HttpSock.h"
#include "telwire/PopSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/telwire.h"

namespace telwire::test {
namespace {

constexpr auto kWaitLimit = std::chrono::milliseconds(400);
constexpr auto kStall = kWaitLimit + std::chrono::milliseconds(400);

// The data side of an FTP retrieval: sends the bytes to the one connection the client makes
// to host:port, unless it is told to stop first.
class DataSide {
 public:
  DataSide(const std::string& host, Port port, std::string bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this, bytes] {
      pollfd entry{listener_, POLLIN, 0};
      while (!stop_ && ::poll(&entry, 1, 20) == 0) {
      }
      if (stop_) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~DataSide() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An FTP retrieval of "abc" through the client, logged out on every way after the login.
bool RetrieveByFtp(const std::string& host) {
  constexpr Port kDataPort = 7 * 256 + 228;  // the port the transcript's 227 reply names
  DataSide data(host, kDataPort, "abc");
  if (FtpConnect(host, "u", "p") <= 0) return false;
  bool retrieved = false;
  const SocketHandle socket = FtpStartRetrieve("f");
  if (socket > 0) {
    std::string bytes;
    char block[64];
    int n;
    while ((n = telwire::recv(socket, block, sizeof block, 0)) > 0) bytes.append(block, n);
    retrieved = FtpFinishTransfer(socket) && bytes == "abc";
  }
  FtpQuit();
  return retrieved;
}

// A dialogue under test: its good transcript, the port it speaks on, the index of the last
// step whose break must make it fail, and the client's whole operation (true on success).
struct Dialogue {
  Transcript transcript;
  Port port;
  int lastJudgedStep;
  std::function<bool(const std::string& host)> run;
};

const std::map<std::string, Dialogue>& Dialogues() {
  static const std::map<std::string, Dialogue> dialogues = {
      {"http",
       {{ClientUntil(""), Server("HTTP/1.0 200 OK\r\n"), Server("Server: scripted\r\n\r\n"),
         Server("ab\r\n"), Server("cd\r\n")},
        80,
        -1,  // the fetch judges nothing: whatever arrived is the page
        [](const std::string& host) {
          std::string header, body;
          FetchPage(host, "/", header, body);
          return header == "HTTP/1.0 200 OKServer: scripted" && body == "abcd";
        }}},
      {"ftp",
       // The data connection goes to the control server whatever host the 227 reply names.
       {{Server("220 ready\r\n"), ClientLine(), Server("331 password?\r\n"), ClientLine(),
         Server("230 in\r\n"), ClientLine(), Server("200 binary\r\n"), ClientLine(),
         Server("227 Entering Passive Mode (127,0,0,1,7,228).\r\n"), ClientLine(),
         Server("150 sending\r\n"), Server("226 sent\r\n"), ClientLine(),
         Server("221 bye\r\n")},
        21,
        11,  // the completion reply
        RetrieveByFtp}},
      {"pop3",
       {{Server("+OK ready\r\n"), ClientLine(), Server("+OK\r\n"), ClientLine(),
         Server("+OK in\r\n"), ClientLine(), Server("+OK 1 12\r\n"), ClientLine(),
         Server("+OK\r\n"), Server("S: x\r\n\r\n..b\r\n"), Server(".\r\n"), ClientLine(),
         Server("+OK bye\r\n")},
        110,
        9,  // cut just before the final ".", the text so far is the whole message
        [](const std::string& host) {
          if (PopConnect(host, "u", "p") <= 0) return false;
          const bool read = PopMessageCount() == 1 && PopRetrieve(1) == "S: x\r\n\r\n.b\r\n";
          PopQuit();
          return read;
        }}},
      {"smtp",
       {{Server("220 ready\r\n"), ClientLine(), Server("250 hello\r\n"), ClientLine(),
         Server("250 sender ok\r\n"), ClientLine(), Server("250 recipient ok\r\n"),
         ClientLine(), Server("354 go ahead\r\n"), ClientUntil("."), Server("250 queued\r\n")},
        25,
        10,  // the reply to the lone dot
        [](const std::string& host) {
          if (SmtpConnect(host) <= 0) return false;
          const bool sent = SmtpMailFrom("Ann <ann@localhost>") && SmtpRcptTo("bob@localhost") &&
                            SmtpSendMessage("Ann <ann@localhost>", "bob@localhost", "s",
                                            std::string("body\r\n.line\r\n"));
          SmtpClose();
          return sent;
        }}},
  };
  return dialogues;
}

std::vector<FaultCase> AllCases() {
  std::vector<FaultCase> cases;
  for (const auto& [name, dialogue] : Dialogues()) {
    auto more = FaultCasesOf(name, dialogue.transcript);
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

class BrokenServer : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override { SocketTimeLimits().wait = kWaitLimit; }
  void TearDown() override { SocketTimeLimits() = TimeLimits{}; }
};

TEST_P(BrokenServer, EndsAndReportsFailureWithoutLeaks) {
  const FaultCase& c = GetParam();
  const Dialogue& dialogue = Dialogues().at(c.dialogue);
  const std::string host = TestAddress();
  const int before = OpenDescriptorCount();
  bool succeeded = false;
  {
    ScriptedPeer peer(host, dialogue.port);
    ScriptBrokenTranscript(peer, dialogue.transcript, c, kStall);
    peer.Start();
    EXPECT_NO_THROW(succeeded = dialogue.run(host));
    peer.Received();
  }
  if (c.step <= dialogue.lastJudgedStep) {
    EXPECT_FALSE(succeeded) << "a broken dialogue succeeded";
  }
  EXPECT_EQ(OpenDescriptorCount(), before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(EveryBreak, BrokenServer, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return CaseName(info.param); });

TEST(GoodServer, EveryTranscriptSucceedsUnbroken) {
  for (const auto& [name, dialogue] : Dialogues()) {
    const std::string host = TestAddress();
    ScriptedPeer peer(host, dialogue.port);
    for (const Step& step : dialogue.transcript) {
      switch (step.kind) {
        case Step::kServerSends: peer.Send(step.bytes); break;
        case Step::kClientSendsLine: peer.ExpectLine(); break;
        case Step::kClientSendsUntil: peer.ExpectLinesUntil(step.bytes); break;
      }
    }
    peer.Start();
    EXPECT_TRUE(dialogue.run(host)) << name;
  }
}

}  // namespace
}  // namespace telwire::test
