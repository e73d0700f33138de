#include "FaultInjection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telwire::test {

const std::map<std::string, Dialogue>& Dialogues() {
  // Greeting, login and TYPE I, then PASV: the data connection goes to the control server
  // whatever host the 227 reply names.
  const Transcript ftpLogin = {Server("220 ready\r\n"),
                               ClientLine(),
                               Server("331 password?\r\n"),
                               ClientLine(),
                               Server("230 in\r\n"),
                               ClientLine(),
                               Server("200 binary\r\n"),
                               ClientLine(),
                               Server("227 Entering Passive Mode (127,0,0,1,7,228).\r\n")};
  auto ftp = [&](const std::string& started, const std::string& done) {
    Transcript transcript = ftpLogin;
    for (Step step :
         {ClientLine(), Server(started), Server(done), ClientLine(), Server("221 bye\r\n")})
      transcript.push_back(step);
    return transcript;
  };
  static const std::map<std::string, Dialogue> dialogues = {
      {"http",
       {{ClientUntil(""), Server("HTTP/1.0 200 OK\r\n"), Server("Server: scripted\r\n\r\n"),
         Server("ab\r\n"), Server("cd\r\n")},
        80,
        -1,    // the fetch judges nothing: whatever arrived is the page
        -1}},  // and the window shows it, never an error
      {"ftp_retrieve",
       {ftp("150 sending\r\n", "226 sent\r\n"), 21,
        11,    // the completion reply
        11}},  // the logout is not judged
      {"ftp_store", {ftp("150 go ahead\r\n", "226 stored\r\n"), 21, 11, 11}},
      {"pop3",
       {{Server("+OK ready\r\n"), ClientLine(), Server("+OK\r\n"), ClientLine(),
         Server("+OK in\r\n"), ClientLine(), Server("+OK 1 12\r\n"), ClientLine(),
         Server("+OK\r\n"), Server("S: x\r\n\r\n..b\r\n"), Server(".\r\n"), ClientLine(),
         Server("+OK bye\r\n")},
        110,
        9,    // cut just before the final ".", the text so far is the whole message
        4}},  // the window shows a refused login; once in, it shows what it got
      {"smtp",
       {{Server("220 ready\r\n"), ClientLine(), Server("250 hello\r\n"), ClientLine(),
         Server("250 sender ok\r\n"), ClientLine(), Server("250 recipient ok\r\n"), ClientLine(),
         Server("354 go ahead\r\n"), ClientUntil("."), Server("250 queued\r\n")},
        25,
        10,  // the reply to the lone dot
        10}},
  };
  return dialogues;
}

std::vector<FaultCase> FaultCasesOf(const std::string& dialogue, const Transcript& transcript) {
  std::vector<FaultCase> cases;
  for (int step = 0; step < static_cast<int>(transcript.size()); ++step) {
    for (Break how : {Break::kClose, Break::kReset, Break::kStall}) {
      cases.push_back({dialogue, step, how});
    }
    if (transcript[step].kind == Step::kServerSends) {
      cases.push_back({dialogue, step, Break::kGarbage});
    }
  }
  return cases;
}

std::vector<FaultCase> AllFaultCases() {
  std::vector<FaultCase> cases;
  for (const auto& [name, dialogue] : Dialogues()) {
    auto more = FaultCasesOf(name, dialogue.transcript);
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

std::string CaseName(const FaultCase& c) {
  static const char* const kNames[] = {"close", "reset", "stall", "garbage"};
  return c.dialogue + "_" + kNames[static_cast<int>(c.how)] + "_at_step_" + std::to_string(c.step);
}

namespace {

void ScriptStep(ScriptedPeer& peer, const Step& step) {
  switch (step.kind) {
    case Step::kServerSends: peer.Send(step.bytes); break;
    case Step::kClientSendsLine: peer.ExpectLine(); break;
    case Step::kClientSendsUntil: peer.ExpectLinesUntil(step.bytes); break;
  }
}

}  // namespace

void ScriptBrokenTranscript(ScriptedPeer& peer, const Transcript& transcript, const FaultCase& c,
                            std::chrono::milliseconds stall) {
  for (int i = 0; i < c.step; ++i) ScriptStep(peer, transcript[i]);
  switch (c.how) {
    case Break::kClose: peer.Close(); break;
    case Break::kReset: peer.Reset(); break;
    case Break::kStall: peer.Stall(stall).Close(); break;
    case Break::kGarbage: peer.Send(kGarbage).Close(); break;
  }
}

void ScriptTranscript(ScriptedPeer& peer, const Transcript& transcript) {
  for (const Step& step : transcript) ScriptStep(peer, step);
}

DataSide::DataSide(const std::string& host, std::uint16_t port, std::string bytes) {
  listener_ = ListenOn(host, port, 1);
  EXPECT_GE(listener_, 0) << "cannot listen on " << host << ":" << port;
  thread_ = std::thread([this, bytes] {
    pollfd entry{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&entry, 1, 20) == 0) {
    }
    if (stop_) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // What the client stores, until it closes; a client that leaves the connection open is
    // given up after a while.
    pollfd data{fd, POLLIN, 0};
    char block[4096];
    while (::poll(&data, 1, 10'000) > 0) {
      const ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) break;
      received_.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

DataSide::~DataSide() {
  Received();
  ::close(listener_);
}

std::string DataSide::Received() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return received_;
}

}  // namespace telwire::test
