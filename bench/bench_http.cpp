// A page fetch from a local nginx: FetchPage against curl and against the floor of the calls
// the text channel makes (one 128-byte receive per refill), for 1 MiB and 10 MiB pages.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BestTimes.h"
#include "RealServer.h"
#include "telwire/HttpSock.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kAddress = "127.0.0.2";
telwire::bench::BestTimes best;  // seconds per fetch, by "what/size"

struct Site {
  ScratchDirectory root;
  std::unique_ptr<RealServer> nginx;
  Site() {
    for (int mib : {1, 10}) {
      std::string page;
      for (int i = 0; page.size() < static_cast<std::size_t>(mib) << 20; ++i)
        page += "line " + std::to_string(i) + " of a page with some text in it, and more\r\n";
      telwire::test::WriteFile(root.path() / (std::to_string(mib) + ".txt"), page);
    }
    nginx = std::make_unique<RealServer>("nginx", kAddress, 80,
                                         std::vector<std::string>{"--root", root.path().string()});
  }
};
Site& TheSite() {
  static Site site;
  return site;
}

template <typename Fetch>
void Measure(benchmark::State& state, const std::string& what, Fetch fetch) {
  TheSite();
  const std::string path = "/" + std::to_string(state.range(0)) + ".txt";
  const std::string key = what + "/" + std::to_string(state.range(0)) + "MiB";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fetch(path);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    best.Record(key, took.count());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void BM_FetchPage(benchmark::State& state) {
  Measure(state, "FetchPage", [](const std::string& path) {
    std::string header, body;
    telwire::FetchPage(kAddress, path, header, body);
    if (body.empty()) std::abort();
    benchmark::DoNotOptimize(body.data());
  });
}

void BM_Curl(benchmark::State& state) {
  Measure(state, "curl", [](const std::string& path) {
    const std::string command = "curl -s -o /dev/null http://" + kAddress + path;
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

// The floor: the same request, then nothing but 128-byte receives until the server's close
// or the announced length, with no framing at all.
void BM_ReceiveFloor(benchmark::State& state) {
  Measure(state, "floor", [&state](const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, kAddress.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + kAddress + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    char buffer[128];
    long total = 0;
    const long expected = state.range(0) << 20;
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 && (total += n) < expected) {
    }
    ::close(fd);
  });
}

BENCHMARK(BM_FetchPage)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveFloor)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios("best times and ratios", {{"FetchPage/10MiB", "curl/10MiB"},
                                             {"FetchPage/10MiB", "floor/10MiB"},
                                             {"FetchPage/1MiB", "floor/1MiB"},
                                             {"FetchPage/10MiB", "FetchPage/1MiB"}});
}
