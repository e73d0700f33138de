// The telwire program's uploads against curl's, in one run: a 100 MiB file PUT with -T and
// POSTed as a form's file with -F, to the same fast local sink. Each run's peak memory (the
// child's maximum resident set, by GNU time) is kept beside its time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "BestTimes.h"
#include "HttpSink.h"
#include "PeakRun.h"
#include "RealServer.h"
#include "TransferContent.h"

namespace {

const std::string kAddress = "127.0.0.8";
constexpr int kPort = 8081;
const std::string kProgram = TELWIRE_CLI_PROGRAM;
constexpr std::size_t kFileSize = std::size_t{100} << 20;
telwire::bench::BestTimes best;             // seconds per upload, by what
std::map<std::string, long> peakKibibytes;  // the largest resident set seen, by what

struct Lab {
  telwire::test::ScratchDirectory local;
  telwire::bench::HttpSink sink{kAddress, kPort};
  Lab() {
    telwire::test::WriteFile(local.path() / "up.bin", telwire::bench::TransferContent(kFileSize));
  }
  std::string File() const { return (local.path() / "up.bin").string(); }
  std::string Peak() const { return (local.path() / "peak").string(); }
};
Lab& TheLab() {
  static Lab lab;
  return lab;
}

// Times the upload; the sink must have taken at least the file's bytes each time.
void Measure(benchmark::State& state, const std::string& what, const std::string& command) {
  Lab& lab = TheLab();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const long peak = telwire::bench::RunWithPeak(command + " > /dev/null", lab.Peak());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    best.Record(what, took.count());
    peakKibibytes[what] = std::max(peakKibibytes[what], peak);
    if (lab.sink.LastBody() < kFileSize) {
      std::fprintf(stderr, "%s: the sink took %llu bytes\n", what.c_str(),
                   static_cast<unsigned long long>(lab.sink.LastBody()));
      std::abort();
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKibibytes[what]) / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

std::string Url(const std::string& path) {
  return "http://" + kAddress + ":" + std::to_string(kPort) + path;
}

void BM_TelwirePut(benchmark::State& state) {
  Measure(state, "telwire -T", kProgram + " get -s -T " + TheLab().File() + " " + Url("/up.bin"));
}
void BM_CurlPut(benchmark::State& state) {
  Measure(state, "curl -T", "curl -s -S -T " + TheLab().File() + " " + Url("/up.bin"));
}
void BM_TelwireForm(benchmark::State& state) {
  Measure(state, "telwire -F",
          kProgram + " get -s -F file=@" + TheLab().File() + " " + Url("/form"));
}
void BM_CurlForm(benchmark::State& state) {
  Measure(state, "curl -F", "curl -s -S -F file=@" + TheLab().File() + " " + Url("/form"));
}
BENCHMARK(BM_TelwirePut)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireForm)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlForm)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void PrintPeak(const std::string& a, const std::string& b) {
  std::printf("%-44s %8.1f MiB / %6.1f MiB = %6.2f\n", (a + " : " + b).c_str(),
              static_cast<double>(peakKibibytes[a]) / 1024,
              static_cast<double>(peakKibibytes[b]) / 1024,
              static_cast<double>(peakKibibytes[a]) / static_cast<double>(peakKibibytes[b]));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios("best times and ratios (target: at most 1.0 times curl's)",
                   {{"telwire -T", "curl -T"}, {"telwire -F", "curl -F"}});
  std::printf("\npeak memory and ratios (target: at most curl's)\n");
  PrintPeak("telwire -T", "curl -T");
  PrintPeak("telwire -F", "curl -F");
}
