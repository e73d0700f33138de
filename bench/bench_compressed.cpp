// A gzip-compressed download: 100 MiB of text-like bytes that nginx sends from their .gz (about
// a third of the size, Content-Encoding: gzip), written decoded by telwire get --compressed
// and by curl --compressed, in one run. Each run's file is checked for its decoded size, and
// each program's peak memory (the child's maximum resident set) is kept beside its time. Then
// --limit-rate: the rate telwire holds down and up, and curl's down.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "PeakRun.h"
#include "RealServer.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kAddress = "127.0.0.9";
const std::string kProgram = TELWIRE_CLI_PROGRAM;
constexpr std::size_t kPageSize = std::size_t{100} << 20;
constexpr std::size_t kPacedSize = std::size_t{8} << 20;  // moved at --limit-rate 4m
constexpr double kRate = 4 << 20;
telwire::bench::BestTimes best;             // seconds per download, by program
std::map<std::string, long> peakKibibytes;  // the largest resident set seen, by program
std::map<std::string, std::pair<double, double>> spans;  // the fastest and slowest run, by program

// Lines of words and numbers with a few random bytes: about four to one under gzip, as logs and
// pages are.
std::string TextLike(std::size_t size) {
  std::mt19937 random(5);
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    text += "GET /item/" + std::to_string(random() % 100000) + " 200 " +
            std::to_string(random() % 65536) + " \"telwire\" ";
    for (int i = 0; i < 4; ++i) text += static_cast<char>(random() & 0xFF);
    text += "\r\n";
  }
  text.resize(size);
  return text;
}

std::string Gzipped(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct Lab {
  ScratchDirectory site, local;
  std::unique_ptr<RealServer> nginx;
  std::size_t encodedSize = 0;
  Lab() {
    const std::string page = TextLike(kPageSize);
    const std::string encoded = Gzipped(page);
    encodedSize = encoded.size();
    telwire::test::WriteFile(site.path() / "page.txt", page);
    telwire::test::WriteFile(site.path() / "page.txt.gz", encoded);
    const std::string paced = TextLike(kPacedSize);
    telwire::test::WriteFile(site.path() / "paced.bin", paced);
    telwire::test::WriteFile(local.path() / "paced.bin", paced);
    nginx = std::make_unique<RealServer>(
        "nginx", kAddress, 80,
        std::vector<std::string>{"--root", site.path().string(), "--compress"});
  }
  std::string Local(const std::string& name) const { return (local.path() / name).string(); }
};
Lab& TheLab() {
  static Lab lab;
  return lab;
}

// Times the command with the target's path after it; checks after each run that the target
// holds size bytes, when a size is given.
void Measure(benchmark::State& state, const std::string& what, const std::string& command,
             std::size_t size) {
  std::string name = what;
  std::replace(name.begin(), name.end(), ' ', '_');
  const std::string target = TheLab().Local(name);
  for (auto _ : state) {
    std::filesystem::remove(target);
    const auto start = std::chrono::steady_clock::now();
    const long peak = telwire::bench::RunWithPeak(command + target, TheLab().Local("peak"));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    best.Record(what, took.count());
    const auto span = spans.try_emplace(what, took.count(), took.count()).first;
    span->second = {std::min(span->second.first, took.count()),
                    std::max(span->second.second, took.count())};
    peakKibibytes[what] = std::max(peakKibibytes[what], peak);
    if (size != 0 && std::filesystem::file_size(target) != size) {
      std::fprintf(stderr, "%s is not %zu bytes\n", target.c_str(), size);
      std::abort();
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKibibytes[what]) / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPageSize));
}

void BM_TelwireGetCompressed(benchmark::State& state) {
  Measure(state, "telwire get --compressed",
          kProgram + " get -s --compressed http://" + kAddress + "/page.txt -o ", kPageSize);
  state.counters["encoded_MiB"] = static_cast<double>(TheLab().encodedSize) / (1 << 20);
}

void BM_CurlCompressed(benchmark::State& state) {
  Measure(state, "curl --compressed",
          "curl -s -S --compressed http://" + kAddress + "/page.txt -o ", kPageSize);
}

// --limit-rate: 8 MiB at 4 MiB/s, about 2 s, down from nginx and up to it (a PUT that nginx
// answers 405 and reads to its end).

void BM_TelwireLimitRateDown(benchmark::State& state) {
  Measure(state, "telwire --limit-rate down",
          kProgram + " get -s --limit-rate 4m http://" + kAddress + "/paced.bin -o ", kPacedSize);
}

void BM_CurlLimitRateDown(benchmark::State& state) {
  Measure(state, "curl --limit-rate down",
          "curl -s -S --limit-rate 4m http://" + kAddress + "/paced.bin -o ", kPacedSize);
}

void BM_TelwireLimitRateUp(benchmark::State& state) {
  Measure(state, "telwire --limit-rate up",
          kProgram + " get -s --limit-rate 4m -T " + TheLab().Local("paced.bin") + " http://" +
              kAddress + "/put -o ",
          0);
}

// Alternating, so that both programs meet the machine in the same states.
BENCHMARK(BM_TelwireGetCompressed)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCompressed)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireGetCompressed)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCompressed)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireLimitRateDown)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlLimitRateDown)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireLimitRateUp)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The rates a paced program held, in its fastest and its slowest run (start-up and connect
// counted in).
void PrintRate(const std::string& what) {
  const auto span = spans.find(what);
  if (span == spans.end()) return;
  const auto rate = [](double seconds) { return kPacedSize / seconds / kRate; };
  std::printf("%-28s %+5.1f %% to %+5.1f %% of 4 MiB/s\n", what.c_str(),
              100 * (rate(span->second.second) - 1), 100 * (rate(span->second.first) - 1));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios("best times and ratio (target: at most 1.0 times curl's)",
                   {{"telwire get --compressed", "curl --compressed"}});
  const long ours = peakKibibytes["telwire get --compressed"];
  const long theirs = peakKibibytes["curl --compressed"];
  if (theirs > 0)
    std::printf("peak memory: %.1f MiB / %.1f MiB = %.2f (target: at most 1.0)\n",
                static_cast<double>(ours) / 1024, static_cast<double>(theirs) / 1024,
                static_cast<double>(ours) / static_cast<double>(theirs));
  std::printf("\n--limit-rate 4m held (target: within 10 %%)\n");
  for (const char* what :
       {"telwire --limit-rate down", "curl --limit-rate down", "telwire --limit-rate up"})
    PrintRate(what);
}
