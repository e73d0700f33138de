// The telwire program against curl through the same squid: a 100 MiB page over HTTPS through
// its CONNECT tunnel (nginx behind it), and the same over HTTP as squid relays it. Both write
// to a file of the same scratch directory, removed before each run, untimed; the two run in
// turns within each iteration, and the best of each is compared.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "RealServer.h"
#include "TransferContent.h"

extern char** environ;

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kOrigin = "127.0.0.8";
const std::string kProxy = "127.0.0.9";
const std::string kProgram = TELWIRE_CLI_PROGRAM;
constexpr std::size_t kFileSize = std::size_t{100} << 20;
telwire::bench::BestTimes best;  // seconds per transfer, by what

struct Lab {
  ScratchDirectory site, local;
  telwire::test::TestCertificates certificates{{kOrigin}};
  std::unique_ptr<RealServer> nginx, squid;
  Lab() {
    telwire::test::WriteFile(site.path() / "100.bin", telwire::bench::TransferContent(kFileSize));
    nginx = std::make_unique<RealServer>(
        "nginx", kOrigin, 443,
        telwire::test::With({"--root", site.path().string()}, certificates.ServerOptions()));
    squid = std::make_unique<RealServer>("squid", kProxy, 3128);
  }
  std::string Local(const std::string& name) const { return (local.path() / name).string(); }
  std::string Ca() const { return certificates.File("ca.pem"); }
};
Lab& TheLab() {
  static Lab lab;
  return lab;
}

void Run(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    std::abort();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

// One run of the command, writing to the scratch file named what: its seconds.
double TimeOne(const std::string& what, const std::string& command) {
  const std::string target = TheLab().Local(what);
  std::filesystem::remove(target);
  const auto start = std::chrono::steady_clock::now();
  Run(command + " -o '" + target + "'");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (std::filesystem::file_size(target) != kFileSize) std::abort();
  best.Record(what, took.count());
  return took.count();
}

// A client of the pair is what: the name its times are recorded by, and its command.
struct Client {
  std::string what, command;
};

// Both clients in each iteration, taking turns at going first, so that neither is favoured by
// the machine's state (its clock speed, the other builds) at the moment it runs; the
// iteration's time is the telwire program's, curl's is a counter beside it.
void MeasurePair(benchmark::State& state, const Client& telwire, const Client& curl) {
  double curlSeconds = 0;
  bool telwireFirst = true;
  for (auto _ : state) {
    double seconds = 0;
    if (telwireFirst) {
      seconds = TimeOne(telwire.what, telwire.command);
      curlSeconds += TimeOne(curl.what, curl.command);
    } else {
      curlSeconds += TimeOne(curl.what, curl.command);
      seconds = TimeOne(telwire.what, telwire.command);
    }
    telwireFirst = !telwireFirst;
    state.SetIterationTime(seconds);
  }
  state.counters["curl_ms"] = 1000 * curlSeconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

std::string Page(const std::string& scheme) { return scheme + "://" + kOrigin + "/100.bin"; }
std::string Proxy() { return " -x http://" + kProxy + ":3128 "; }

void BM_Tunnel(benchmark::State& state) {
  MeasurePair(
      state,
      {"telwire get https via squid",
       kProgram + " get -s --cacert " + TheLab().Ca() + Proxy() + Page("https")},
      {"curl https via squid", "curl -s -S --cacert " + TheLab().Ca() + Proxy() + Page("https")});
}
void BM_Relayed(benchmark::State& state) {
  MeasurePair(state, {"telwire get http via squid", kProgram + " get -s" + Proxy() + Page("http")},
              {"curl http via squid", "curl -s -S" + Proxy() + Page("http")});
}
BENCHMARK(BM_Tunnel)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relayed)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios("best times and ratios (target: the tunnel within 1.0 times curl)",
                   {{"telwire get https via squid", "curl https via squid"},
                    {"telwire get http via squid", "curl http via squid"}});
}
