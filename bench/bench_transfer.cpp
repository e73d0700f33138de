// The HTTP face against curl: a GET from a local nginx to a sink, over HTTP and HTTPS, each run
// in a fresh process (this program started again with --transfer, or curl) whose time and peak
// memory (the kernel's high-water mark of its resident set) are measured from outside. Both
// write the body to /dev/null and trust the lab's CA alone. The sizes show that the face's memory
// does not grow with them. FetchPage and FetchSecurePage run the same way (--fetch-page), the
// page held whole as they hold it; with TELWIRE_BENCH_BEFORE naming another build of this
// program, its FetchPage runs too ("FetchPage before"), so that two versions compare in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "RealServer.h"
#include "TransferContent.h"
#include "telwire/HttpSock.h"
#include "telwire/HttpTransfer.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;
using telwire::test::TestCertificates;

const std::string kAddress = "127.0.0.8";
std::string self;                     // this program, for the child runs
telwire::bench::BestTimes best;       // seconds per transfer, by "what/size"
std::map<std::string, long> peakKiB;  // the highest peak of any run, by "what/size"

struct Site {
  ScratchDirectory root;
  TestCertificates certificates{{kAddress}};
  std::unique_ptr<RealServer> nginx;
  Site() {
    for (const int mib : {10, 100, 1000}) {
      // Written in pieces, so that this process stays small too.
      const std::string piece = telwire::bench::TransferContent(std::size_t{1} << 20);
      const std::string path = (root.path() / (std::to_string(mib) + ".bin")).string();
      std::FILE* file = std::fopen(path.c_str(), "wb");
      for (int i = 0; i < mib; ++i) std::fwrite(piece.data(), 1, piece.size(), file);
      std::fclose(file);
    }
    // FetchPage's pages are text: its lines run together, and a 0x1A would end them.
    for (const int mib : {10, 100}) {
      const std::string path = (root.path() / (std::to_string(mib) + ".txt")).string();
      std::FILE* file = std::fopen(path.c_str(), "wb");
      std::string lines;
      for (long i = 0, written = 0; written < (long{mib} << 20); ++i) {
        lines += "line " + std::to_string(i) + " of a page with some text in it, and more\r\n";
        if (lines.size() < 64 * 1024) continue;
        written += static_cast<long>(std::fwrite(lines.data(), 1, lines.size(), file));
        lines.clear();
      }
      std::fclose(file);
    }
    nginx = std::make_unique<RealServer>(
        "nginx", kAddress, 80,
        std::vector<std::string>{"--root", root.path().string(), "--cert",
                                 certificates.File("chain.pem"), "--key",
                                 certificates.File("key.pem")});
  }
};
Site& TheSite() {
  static Site site;
  return site;
}

// Runs the program to its end: seconds taken and its peak resident set in KiB.
std::pair<double, long> RunProcess(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", arguments[0].c_str(), status);
    std::abort();
  }
  return {took.count(), usage.ru_maxrss};
}

void Measure(benchmark::State& state, const std::string& what,
             const std::vector<std::string>& command) {
  TheSite();
  const std::string key = what + "/" + std::to_string(state.range(0)) + "MiB";
  for (auto _ : state) {
    const auto [seconds, kib] = RunProcess(command);
    state.SetIterationTime(seconds);
    best.Record(key, seconds);
    peakKiB[key] = std::max(peakKiB[key], kib);
    state.counters["peak_MiB"] = static_cast<double>(peakKiB[key]) / 1024;
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

std::string Url(const std::string& scheme, const benchmark::State& state,
                const char* extension = ".bin") {
  return scheme + "://" + kAddress + "/" + std::to_string(state.range(0)) + extension;
}

void BM_Transfer(benchmark::State& state, const std::string& scheme) {
  Measure(state, "telwire " + scheme,
          {self, "--transfer", Url(scheme, state), TheSite().certificates.File("ca.pem")});
}

void BM_Curl(benchmark::State& state, const std::string& scheme) {
  Measure(state, "curl " + scheme,
          {"curl", "-s", "-f", "-o", "/dev/null", "--cacert", TheSite().certificates.File("ca.pem"),
           Url(scheme, state)});
}

// FetchPage (http) or FetchSecurePage (https) of the program's own child run.
void BM_FetchPage(benchmark::State& state, const std::string& scheme, const std::string& version) {
  const char* before = std::getenv("TELWIRE_BENCH_BEFORE");
  if (version == "before" && !before) {
    state.SkipWithError("TELWIRE_BENCH_BEFORE names no other build");
    return;
  }
  const std::string program = version == "before" ? before : self;
  Measure(
      state, "FetchPage " + (version.empty() ? "" : version + " ") + scheme,
      {program, "--fetch-page", Url(scheme, state, ".txt"), TheSite().certificates.File("ca.pem")});
}

// The child run of FetchPage and FetchSecurePage: the page is held until the process ends.
int FetchWholePage(const std::string& url, const std::string& caFile) {
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  const bool secure = url.rfind("https://", 0) == 0;
  const std::string rest = url.substr(url.find("://") + 3);
  const std::string host = rest.substr(0, rest.find('/')), path = rest.substr(rest.find('/'));
  std::string header, body;
  bool whole = true;
  if (secure) {
    whole = telwire::FetchSecurePage(host, path, header, body);
  } else {
    telwire::FetchPage(host, path, header, body);
  }
  if (!whole) std::fprintf(stderr, "%s\n", telwire::HttpLastFailure().c_str());
  benchmark::DoNotOptimize(body.data());
  return whole && !body.empty() ? 0 : 1;
}

// The child run: the body goes to standard output (/dev/null) piece by piece. curl's --cacert
// replaces its trust store with the one CA; TlsOptions would add the CA to the system's bundle,
// whose parsing alone costs tens of milliseconds. The child trusts the one CA as curl does, as
// the trust store itself (SSL_CERT_FILE).
int TransferToStandardOutput(const std::string& url, const std::string& caFile) {
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  telwire::HttpRequest request;
  request.url = url;
  telwire::HttpResponse response;
  const telwire::Outcome outcome =
      telwire::TransferPage(request, response, [](std::string_view piece) {
        return ::write(STDOUT_FILENO, piece.data(), piece.size()) ==
               static_cast<ssize_t>(piece.size());
      });
  if (!outcome) std::fprintf(stderr, "%s\n", outcome.message.c_str());
  return outcome ? 0 : 1;
}

BENCHMARK_CAPTURE(BM_Transfer, http, std::string("http"))
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Curl, http, std::string("http"))
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transfer, https, std::string("https"))
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Curl, https, std::string("https"))
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_FetchPage, http, std::string("http"), std::string(""))
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchPage, https, std::string("https"), std::string(""))
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchPage, before_http, std::string("http"), std::string("before"))
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchPage, before_https, std::string("https"), std::string("before"))
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--transfer") == 0)
    return TransferToStandardOutput(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--fetch-page") == 0)
    return FetchWholePage(argv[2], argv[3]);
  self = "/proc/self/exe";
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) self.assign(path, static_cast<std::size_t>(n));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios("best times and ratios (targets: http 1.2, https 1.3)",
                   {{"telwire http/100MiB", "curl http/100MiB"},
                    {"telwire https/100MiB", "curl https/100MiB"},
                    {"telwire http/10MiB", "curl http/10MiB"},
                    {"telwire https/10MiB", "curl https/10MiB"}});
  best.PrintRatios("FetchPage and FetchSecurePage as a process (target: 1.3 times curl)",
                   {{"FetchPage http/10MiB", "curl http/10MiB"},
                    {"FetchPage http/100MiB", "curl http/100MiB"},
                    {"FetchPage https/10MiB", "curl https/10MiB"},
                    {"FetchPage https/100MiB", "curl https/100MiB"},
                    {"FetchPage before http/10MiB", "curl http/10MiB"},
                    {"FetchPage before http/100MiB", "curl http/100MiB"},
                    {"FetchPage before https/10MiB", "curl https/10MiB"},
                    {"FetchPage before https/100MiB", "curl https/100MiB"}});
  std::printf("\npeak resident set of one run (target for telwire: under 16 MiB at any size)\n");
  for (const auto& [key, kib] : peakKiB)
    std::printf("%-28s %8.1f MiB\n", key.c_str(), kib / 1024.0);
}
