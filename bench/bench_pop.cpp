// Reading a mailbox on a local dovecot: login, STAT, RETR of a 1 MiB or 10 MiB message and
// QUIT, with PopSock, and the face's mailbox session (RETR to a sink), against curl's POP3
// client doing the same retrieval; this program run with --retrieve does one reading with
// PopSock in a process of its own (for strace -c).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BestTimes.h"
#include "RealServer.h"
#include "telwire/MailboxReading.h"
#include "telwire/PopSock.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kAddress = "127.0.0.3";
telwire::bench::BestTimes best;  // seconds per reading, by "what/size"

// Message 1 is 1 MiB, message 2 is 10 MiB; some lines begin with a dot.
struct Mailbox {
  ScratchDirectory messages;
  std::unique_ptr<RealServer> dovecot;
  Mailbox() {
    for (int mib : {1, 10}) {
      std::string message = "Subject: " + std::to_string(mib) + " MiB\r\n\r\n";
      for (int i = 0; message.size() < static_cast<std::size_t>(mib) << 20; ++i)
        message += (i % 10 ? "line " : ".line ") + std::to_string(i) + " of a message body\r\n";
      telwire::test::WriteFile(messages.path() / (mib == 1 ? "1" : "2"), message);
    }
    dovecot = std::make_unique<RealServer>(
        "pop3", kAddress, 110,
        std::vector<std::string>{"--user", "demo", "--password", "secret", "--messages",
                                 messages.path().string()});
  }
};
Mailbox& TheMailbox() {
  static Mailbox mailbox;
  return mailbox;
}

int MessageNumber(const benchmark::State& state) { return state.range(0) == 1 ? 1 : 2; }

template <typename Read>
void Measure(benchmark::State& state, const std::string& what, Read read) {
  TheMailbox();
  const std::string key = what + "/" + std::to_string(state.range(0)) + "MiB";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    read(MessageNumber(state));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    best.Record(key, took.count());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

// One reading: the login, STAT, RETR of the message and QUIT; its text, empty on a failure.
std::string ReadMessage(const std::string& host, int number) {
  if (telwire::PopConnect(host, "demo", "secret") <= 0) return "";
  if (telwire::PopMessageCount() != 2) return "";
  std::string text = telwire::PopRetrieve(number);
  telwire::PopQuit();
  return text;
}

void BM_PopRetrieve(benchmark::State& state) {
  Measure(state, "PopRetrieve", [](int number) {
    const std::string text = ReadMessage(kAddress, number);
    if (text.empty()) std::abort();
    benchmark::DoNotOptimize(text.data());
  });
}

void BM_RetrieveMessage(benchmark::State& state) {
  Measure(state, "RetrieveMessage", [](int number) {
    telwire::MailboxSession session;
    if (!telwire::OpenMailbox(session, {kAddress, 110}, "demo", "secret")) std::abort();
    std::size_t bytes = 0;
    const telwire::ByteSink count = [&bytes](std::string_view piece) {
      bytes += piece.size();
      return true;
    };
    if (!telwire::RetrieveMessage(session, number, count)) std::abort();
    std::size_t deleted = 0;
    telwire::CloseMailbox(session, deleted);
    if (bytes == 0) std::abort();
  });
}

void BM_Curl(benchmark::State& state) {
  Measure(state, "curl", [](int number) {
    const std::string command =
        "curl -s -o /dev/null -u demo:secret pop3://" + kAddress + "/" + std::to_string(number);
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

BENCHMARK(BM_PopRetrieve)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveMessage)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--retrieve")
    return ReadMessage(argv[2], std::atoi(argv[3])).empty() ? 1 : 0;
  if (!telwire::test::CanSwitchUsers()) {
    std::printf("bench_pop: dovecot needs real root; nothing measured\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios("best times and ratios", {{"PopRetrieve/10MiB", "curl/10MiB"},
                                             {"PopRetrieve/1MiB", "curl/1MiB"},
                                             {"RetrieveMessage/10MiB", "curl/10MiB"},
                                             {"RetrieveMessage/1MiB", "curl/1MiB"},
                                             {"PopRetrieve/10MiB", "PopRetrieve/1MiB"}});
}
