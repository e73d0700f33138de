#include "FaultInjection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace telwire::test {

std::string NameOf(Sequence sequence) {
  switch (sequence) {
    case Sequence::kHttp: return "http";
    case Sequence::kSmtp: return "smtp";
    case Sequence::kFtpStore: return "ftp_store";
    case Sequence::kFtpRetrieve: return "ftp_retrieve";
    case Sequence::kPop3: return "pop3";
  }
  return "unknown";
}

int Dialogue::IndexOf(const std::string& name) const {
  if (name.empty()) return -1;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    if (transcript[i].name == name) return static_cast<int>(i);
  }
  throw std::out_of_range("no step of the transcript is named " + name);
}

namespace {

// The passive reply naming the data port on 127.0.0.1 (RFC 959, section 4.1.2: the port as
// two decimal bytes, high first).
std::string PassiveReply(std::uint16_t port) {
  return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
         std::to_string(port % 256) + ").\r\n";
}

}  // namespace

const std::map<Sequence, Dialogue>& Dialogues() {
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
                               Server(PassiveReply(kFtpDataPort))};
  auto ftp = [&](const std::string& started, const std::string& done) {
    Transcript transcript = ftpLogin;
    for (Step step : {ClientLine(), Server(started), Server(done, "completion"), ClientLine(),
                      Server("221 bye\r\n")})
      transcript.push_back(step);
    return transcript;
  };
  static const std::map<Sequence, Dialogue> dialogues = {
      {Sequence::kHttp,
       {{ClientUntil(""), Server("HTTP/1.0 200 OK\r\n"), Server("Server: scripted\r\n\r\n"),
         Server("ab\r\n"), Server("cd\r\n")},
        80,
        "",    // the fetch judges nothing: whatever arrived is the page
        ""}},  // and the window shows it, never an error
      {Sequence::kFtpRetrieve,
       {ftp("150 sending\r\n", "226 sent\r\n"), 21,
        "completion",    // the logout is neither judged
        "completion"}},  // nor shown
      {Sequence::kFtpStore,
       {ftp("150 go ahead\r\n", "226 stored\r\n"), 21, "completion", "completion"}},
      {Sequence::kPop3,
       {{Server("+OK ready\r\n"), ClientLine(), Server("+OK\r\n"), ClientLine(),
         Server("+OK in\r\n", "login"), ClientLine(), Server("+OK 1 12\r\n"), ClientLine(),
         Server("+OK\r\n"), Server("S: x\r\n\r\n..b\r\n", "message"), Server(".\r\n"), ClientLine(),
         Server("+OK bye\r\n")},
        110,
        "message",  // cut just before the final ".", the text so far is the whole message
        "login"}},  // the window shows a refused login; once in, it shows what it got
      {Sequence::kSmtp,
       {{Server("220 ready\r\n"), ClientLine(), Server("250 hello\r\n"), ClientLine(),
         Server("250 sender ok\r\n"), ClientLine(), Server("250 recipient ok\r\n"), ClientLine(),
         Server("354 go ahead\r\n"), ClientUntil("."), Server("250 queued\r\n", "queued")},
        25,
        "queued",  // the reply to the lone dot
        "queued"}},
  };
  return dialogues;
}

std::vector<FaultCase> FaultCasesOf(Sequence dialogue, const Transcript& transcript) {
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
  for (const auto& [sequence, dialogue] : Dialogues()) {
    auto more = FaultCasesOf(sequence, dialogue.transcript);
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

std::string CaseName(const FaultCase& c) {
  static const char* const kNames[] = {"close", "reset", "stall", "garbage"};
  return NameOf(c.dialogue) + "_" + kNames[static_cast<int>(c.how)] + "_at_step_" +
         std::to_string(c.step);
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
