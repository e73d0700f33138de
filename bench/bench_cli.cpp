// The telwire program against curl on the same local servers: a 100 MiB FTP download and
// upload (pyftpdlib) and a 10 MiB page (nginx). Both programs write to files of the same
// scratch directory, and each run's target is removed first, untimed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "BestTimes.h"
#include "RealServer.h"
#include "TransferContent.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kAddress = "127.0.0.7";
const std::string kProgram = TELWIRE_CLI_PROGRAM;
constexpr std::size_t kFileSize = std::size_t{100} << 20;
constexpr std::size_t kPageSize = std::size_t{10} << 20;
telwire::bench::BestTimes best;  // seconds per transfer, by what

std::string Page(std::size_t size) {
  std::string page;
  for (int i = 0; page.size() < size; ++i)
    page += "line " + std::to_string(i) + " of a page with some text in it, and more\r\n";
  return page;
}

struct Lab {
  ScratchDirectory home, site, local;
  std::unique_ptr<RealServer> ftp, nginx;
  std::size_t bodySize = 0;  // the page without its line ends, as the library returns it
  Lab() {
    const std::string bytes = telwire::bench::TransferContent(kFileSize);
    telwire::test::WriteFile(home.path() / "down.bin", bytes);
    telwire::test::WriteFile(local.path() / "up.bin", bytes);
    const std::string page = Page(kPageSize);
    telwire::test::WriteFile(site.path() / "10.txt", page);
    bodySize =
        page.size() - 2 * static_cast<std::size_t>(std::count(page.begin(), page.end(), '\n'));
    ftp = std::make_unique<RealServer>(
        "ftp", kAddress, 21,
        std::vector<std::string>{"--home", home.path().string(), "--user", "telwire", "--password",
                                 "secret"});
    nginx = std::make_unique<RealServer>("nginx", kAddress, 80,
                                         std::vector<std::string>{"--root", site.path().string()});
    ::setenv("TELWIRE_PASSWORD", "secret", 1);
  }
  std::string Local(const std::string& name) const { return (local.path() / name).string(); }
  std::string Remote(const std::string& name) const { return (home.path() / name).string(); }
};
Lab& TheLab() {
  static Lab lab;
  return lab;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

void ExpectSize(const std::string& path, std::size_t size) {
  if (std::filesystem::file_size(path) < size) {
    std::fprintf(stderr, "%s is short\n", path.c_str());
    std::abort();
  }
}

template <typename Transfer>
void Measure(benchmark::State& state, const std::string& what, const std::string& target,
             std::size_t size, Transfer transfer) {
  TheLab();
  for (auto _ : state) {
    std::filesystem::remove(target);
    const auto start = std::chrono::steady_clock::now();
    transfer();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    best.Record(what, took.count());
    ExpectSize(target, size);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_TelwireFetch(benchmark::State& state) {
  const Lab& lab = TheLab();
  Measure(state, "telwire fetch", lab.Local("telwire-down.bin"), kFileSize, [&] {
    Run(kProgram + " fetch ftp://telwire@" + kAddress + "/down.bin -o " +
        lab.Local("telwire-down.bin"));
  });
}

void BM_CurlFetch(benchmark::State& state) {
  const Lab& lab = TheLab();
  Measure(state, "curl fetch", lab.Local("curl-down.bin"), kFileSize, [&] {
    Run("curl -s -S -o " + lab.Local("curl-down.bin") + " ftp://telwire:secret@" + kAddress +
        "/down.bin");
  });
}

void BM_TelwirePut(benchmark::State& state) {
  const Lab& lab = TheLab();
  Measure(state, "telwire put", lab.Remote("telwire-up.bin"), kFileSize, [&] {
    Run(kProgram + " put " + lab.Local("up.bin") + " ftp://telwire@" + kAddress +
        "/telwire-up.bin");
  });
}

void BM_CurlPut(benchmark::State& state) {
  const Lab& lab = TheLab();
  Measure(state, "curl put", lab.Remote("curl-up.bin"), kFileSize, [&] {
    Run("curl -s -S -T " + lab.Local("up.bin") + " ftp://telwire:secret@" + kAddress +
        "/curl-up.bin");
  });
}

void BM_TelwireGet(benchmark::State& state) {
  const Lab& lab = TheLab();
  Measure(state, "telwire get", lab.Local("telwire-page"), lab.bodySize, [&] {
    Run(kProgram + " get http://" + kAddress + "/10.txt -o " + lab.Local("telwire-page") +
        " >/dev/null");
  });
}

void BM_CurlGet(benchmark::State& state) {
  const Lab& lab = TheLab();
  Measure(state, "curl get", lab.Local("curl-page"), kPageSize, [&] {
    Run("curl -s -S -o " + lab.Local("curl-page") + " http://" + kAddress + "/10.txt");
  });
}

BENCHMARK(BM_TelwireFetch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlFetch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwirePut)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireGet)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios(
      "best times and ratios (target: fetch and put within 1.2 times curl)",
      {{"telwire fetch", "curl fetch"}, {"telwire put", "curl put"}, {"telwire get", "curl get"}});
}
