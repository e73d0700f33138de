// A page fetch from a local nginx: FetchPage against curl and against the floor of the
// receives the layer makes (one of its 64 KiB read-ahead at a time), for 1 MiB and 10 MiB
// pages; and FetchPage as a whole process (this program run with --fetch-page), as curl is.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The floor: the same request, then nothing but receives of the read-ahead's size until the
// server's close or the announced length, with no framing at all.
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
    static char buffer[64 * 1024];
    long total = 0;
    const long expected = state.range(0) << 20;
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 && (total += n) < expected) {
    }
    ::close(fd);
  });
}

// FetchPage in a process of its own, started and ended as curl's is; the page is held in memory
// until the process ends.
void BM_FetchPageProcess(benchmark::State& state) {
  Measure(state, "FetchPage process", [](const std::string& path) {
    static const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = program + " --fetch-page " + kAddress + " " + path;
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

BENCHMARK(BM_FetchPage)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchPageProcess)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveFloor)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// One fetch of the page from the server, for a whole-process run (and for strace -c): status 0
// when a body came.
int FetchOnce(const std::string& host, const std::string& path) {
  std::string header, body;
  telwire::FetchPage(host, path, header, body);
  return body.empty() ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fetch-page") return FetchOnce(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios("best times and ratios", {{"FetchPage/10MiB", "curl/10MiB"},
                                             {"FetchPage process/10MiB", "curl/10MiB"},
                                             {"FetchPage process/1MiB", "curl/1MiB"},
                                             {"FetchPage/10MiB", "floor/10MiB"},
                                             {"FetchPage/1MiB", "floor/1MiB"},
                                             {"FetchPage/10MiB", "FetchPage/1MiB"}});
}
