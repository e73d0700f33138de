// The telwire program against curl on the same local servers, in one run: a 100 MiB page over
// HTTP and over HTTPS (nginx), 100 URLs of 250 B over HTTPS in one command, 8 pages of 100 MiB
// side by side (-Z), a 100 MiB FTP download and upload (pyftpdlib), a 10 MiB mail
// (aiosmtpd, storing nothing) and, as root, a 10 MiB message read from a mailbox (dovecot).
// Both programs write to files of the same scratch directory, each run's target removed first,
// untimed; each run's peak memory (the child's maximum resident set) is kept beside its time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "PeakRun.h"
#include "RealServer.h"
#include "SmtpSink.h"
#include "TransferContent.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kAddress = "127.0.0.7";
const std::string kProgram = TELWIRE_CLI_PROGRAM;
constexpr std::size_t kFileSize = std::size_t{100} << 20;
constexpr std::size_t kMessageSize = std::size_t{10} << 20;
telwire::bench::BestTimes best;             // seconds per transfer, by what
std::map<std::string, long> peakKibibytes;  // the largest resident set seen, by what

// A mail's text: CR LF lines, none beginning with a dot, so that what a mailbox gives back is
// the stored message byte for byte with either program.
std::string MessageText(std::size_t size) {
  // The blank line ends the headers. Whole numbered lines follow until size is reached, so the
  // text can be up to one line longer than asked.
  std::string text = "Subject: 10 MiB\r\n\r\n";
  for (int i = 0; text.size() < size; ++i)
    text += "line " + std::to_string(i) + " of a message body\r\n";
  return text;
}

struct Lab {
  ScratchDirectory home, site, local, messages;
  telwire::test::TestCertificates certificates{{kAddress}};
  std::unique_ptr<RealServer> ftp, nginx, smtp, pop3;
  telwire::bench::SmtpSink sink{kAddress, 2526};
  std::size_t messageSize = 0;
  Lab() {
    const std::string bytes = telwire::bench::TransferContent(kFileSize);
    telwire::test::WriteFile(home.path() / "down.bin", bytes);
    telwire::test::WriteFile(local.path() / "up.bin", bytes);
    telwire::test::WriteFile(site.path() / "100.bin", bytes);
    telwire::test::WriteFile(site.path() / "small.txt", std::string(250, 's'));
    const std::string message = MessageText(kMessageSize);
    messageSize = message.size();
    telwire::test::WriteFile(local.path() / "mail.txt", message);
    telwire::test::WriteFile(messages.path() / "1", message);
    smtp =
        std::make_unique<RealServer>("smtp", kAddress, 25, std::vector<std::string>{"--discard"});
    // dovecot needs real root: without it the mailbox rows are left out.
    if (telwire::test::CanSwitchUsers()) {
      pop3 = std::make_unique<RealServer>(
          "pop3", kAddress, 110,
          std::vector<std::string>{"--user", "telwire", "--password", "secret", "--messages",
                                   messages.path().string()});
    }
    ftp = std::make_unique<RealServer>(
        "ftp", kAddress, 21,
        std::vector<std::string>{"--home", home.path().string(), "--user", "telwire", "--password",
                                 "secret"});
    // One nginx serves both: on port 80, and over TLS on 443.
    const std::vector<std::string> options =
        telwire::test::With({"--root", site.path().string()}, certificates.ServerOptions());
    nginx = std::make_unique<RealServer>("nginx", kAddress, 443, options);
    ::setenv("TELWIRE_PASSWORD", "secret", 1);
  }
  std::string Local(const std::string& name) const { return (local.path() / name).string(); }
  std::string Remote(const std::string& name) const { return (home.path() / name).string(); }
  std::string Ca() const { return certificates.File("ca.pem"); }
};
// The Lab is built once, on the first call, and destroyed at exit. Nothing is started when no
// benchmark runs.
Lab& TheLab() {
  static Lab lab;
  return lab;
}

// A wrong size ends the run. A missing file does too, since file_size then throws.
void ExpectSize(const std::string& path, std::size_t size) {
  if (std::filesystem::file_size(path) != size) {
    std::fprintf(stderr, "%s is not %zu bytes\n", path.c_str(), size);
    std::abort();
  }
}

// One timed run of the command: its seconds, recorded with its peak under what; with a
// target, checks that it holds size bytes.
double TimeOne(const std::string& what, const std::string& target, const std::string& command,
               std::size_t size) {
  if (!target.empty()) std::filesystem::remove(target);
  const auto start = std::chrono::steady_clock::now();
  const long peak = telwire::bench::RunWithPeak(command, TheLab().Local("peak"));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  best.Record(what, took.count());
  peakKibibytes[what] = std::max(peakKibibytes[what], peak);
  if (!target.empty()) ExpectSize(target, size);
  return took.count();
}

// Times the command; with a target, checks after each run that it holds size bytes.
void Measure(benchmark::State& state, const std::string& what, const std::string& target,
             const std::string& command, std::size_t size = kFileSize) {
  TheLab();
  for (auto _ : state) state.SetIterationTime(TimeOne(what, target, command, size));
  state.counters["peak_MiB"] = static_cast<double>(peakKibibytes[what]) / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// A measured command line: what it is recorded as, the file it writes, and the line.
struct Command {
  std::string what, target, line;
};

// The telwire program and curl in turns, each going first every other iteration, so that
// neither is favoured by the machine's state (its clock speed, other builds) when it runs; the
// iteration's time is the telwire program's, curl's is a counter beside it.
void MeasureInTurns(benchmark::State& state, const Command& telwire, const Command& curl) {
  TheLab();
  double curlSeconds = 0;
  bool telwireFirst = true;
  for (auto _ : state) {
    if (!telwireFirst) curlSeconds += TimeOne(curl.what, curl.target, curl.line, kFileSize);
    state.SetIterationTime(TimeOne(telwire.what, telwire.target, telwire.line, kFileSize));
    if (telwireFirst) curlSeconds += TimeOne(curl.what, curl.target, curl.line, kFileSize);
    telwireFirst = !telwireFirst;
  }
  state.counters["curl_ms"] = 1000 * curlSeconds / static_cast<double>(state.iterations());
  state.counters["peak_MiB"] = static_cast<double>(peakKibibytes[telwire.what]) / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

void BM_TelwireGet(benchmark::State& state) {
  const std::string target = TheLab().Local("telwire-page");
  Measure(state, "telwire get", target,
          kProgram + " get -s http://" + kAddress + "/100.bin -o " + target);
}

void BM_CurlGet(benchmark::State& state) {
  const std::string target = TheLab().Local("curl-page");
  Measure(state, "curl get", target,
          "curl -s -S -o " + target + " http://" + kAddress + "/100.bin");
}

// Both clients of the HTTPS download, in turns.
void BM_GetTls(benchmark::State& state) {
  const std::string mine = TheLab().Local("telwire-page-tls");
  const std::string curls = TheLab().Local("curl-page-tls");
  MeasureInTurns(state,
                 {"telwire get https", mine,
                  kProgram + " get -s --cacert " + TheLab().Ca() + " https://" + kAddress +
                      "/100.bin -o " + mine},
                 {"curl get https", curls,
                  "curl -s -S --cacert " + TheLab().Ca() + " -o " + curls + " https://" + kAddress +
                      "/100.bin"});
}

// The same URL a number of times, each to /dev/null, on one command line.
std::string Urls(const std::string& url, int count, const std::string& each) {
  std::string words;
  for (int i = 0; i < count; ++i) words += " " + url + " " + each;
  return words;
}

void BM_TelwireGetMany(benchmark::State& state) {
  Measure(state, "telwire get 100 x 250 B https", "",
          kProgram + " get -s --cacert " + TheLab().Ca() +
              Urls("https://" + kAddress + "/small.txt", 100, "-o /dev/null"));
}

void BM_CurlGetMany(benchmark::State& state) {
  Measure(state, "curl get 100 x 250 B https", "",
          "curl -s -S --cacert " + TheLab().Ca() +
              Urls("https://" + kAddress + "/small.txt", 100, "-o /dev/null"));
}

void BM_TelwireGetParallel(benchmark::State& state) {
  Measure(state, "telwire get -Z 8 x 100 MiB", "",
          kProgram + " get -s -Z" + Urls("http://" + kAddress + "/100.bin", 8, "-o /dev/null"));
}

void BM_CurlGetParallel(benchmark::State& state) {
  Measure(state, "curl -Z 8 x 100 MiB", "",
          "curl -s -S --no-progress-meter -Z" +
              Urls("http://" + kAddress + "/100.bin", 8, "-o /dev/null"));
}

// The URL names only the user. The password is in the TELWIRE_PASSWORD variable that the Lab sets,
// which reaches the program because Run passes environ on.
void BM_TelwireFetch(benchmark::State& state) {
  const std::string target = TheLab().Local("telwire-down.bin");
  Measure(state, "telwire fetch", target,
          kProgram + " fetch -s ftp://telwire@" + kAddress + "/down.bin -o " + target);
}

void BM_CurlFetch(benchmark::State& state) {
  const std::string target = TheLab().Local("curl-down.bin");
  Measure(state, "curl fetch", target,
          "curl -s -S -o " + target + " ftp://telwire:secret@" + kAddress + "/down.bin");
}

// The target lies in the FTP server's home directory, since the server writes it; it is removed
// and measured there directly, without going through FTP.
void BM_TelwirePut(benchmark::State& state) {
  Measure(state, "telwire put", TheLab().Remote("telwire-up.bin"),
          kProgram + " put -s " + TheLab().Local("up.bin") + " ftp://telwire@" + kAddress +
              "/telwire-up.bin");
}

void BM_CurlPut(benchmark::State& state) {
  Measure(state, "curl put", TheLab().Remote("curl-up.bin"),
          "curl -s -S -T " + TheLab().Local("up.bin") + " ftp://telwire:secret@" + kAddress +
              "/curl-up.bin");
}

// The server discards the mail, so there is no target to remove or check, and the command's exit
// status alone tells success. The size is passed so that the rate is not computed from the 100 MiB
// default.
void BM_TelwireMail(benchmark::State& state) {
  Measure(state, "telwire mail", "",
          kProgram + " mail smtp://" + kAddress + " --from a@localhost --to b@localhost --body " +
              TheLab().Local("mail.txt"),
          TheLab().messageSize);
}

void BM_CurlMail(benchmark::State& state) {
  Measure(state, "curl mail", "",
          "curl -s -S smtp://" + kAddress + " --mail-from a@localhost --mail-rcpt b@localhost -T " +
              TheLab().Local("mail.txt"),
          TheLab().messageSize);
}

// The same mail to a fast sink of the benchmark's own, where the client's cost shows.
void BM_TelwireMailSink(benchmark::State& state) {
  Measure(state, "telwire mail sink", "",
          kProgram + " mail smtp://" + kAddress +
              ":2526 --from a@localhost --to b@localhost "
              "--body " +
              TheLab().Local("mail.txt"),
          TheLab().messageSize);
}

void BM_CurlMailSink(benchmark::State& state) {
  Measure(state, "curl mail sink", "",
          "curl -s -S smtp://" + kAddress +
              ":2526 --mail-from a@localhost --mail-rcpt "
              "b@localhost -T " +
              TheLab().Local("mail.txt"),
          TheLab().messageSize);
}

// After SkipWithError the loop body runs zero times and the row is reported as an error. Nothing
// is recorded under the mailbox names, so main leaves their ratios out.
void SkipWithoutMailbox(benchmark::State& state) {
  state.SkipWithError("dovecot needs real root");
  for (auto _ : state) {
  }
}

void BM_TelwireMailbox(benchmark::State& state) {
  // Tested before Measure, because a command that finds no server would fail and Run would abort
  // all the remaining benchmarks.
  if (!TheLab().pop3) return SkipWithoutMailbox(state);
  const std::string target = TheLab().Local("telwire-message");
  Measure(state, "telwire mailbox", target,
          kProgram + " mailbox -s pop3://telwire@" + kAddress + "/1 -o " + target,
          TheLab().messageSize);
}

void BM_CurlMailbox(benchmark::State& state) {
  if (!TheLab().pop3) return SkipWithoutMailbox(state);
  const std::string target = TheLab().Local("curl-message");
  Measure(state, "curl mailbox", target,
          "curl -s -S -o " + target + " pop3://telwire:secret@" + kAddress + "/1",
          TheLab().messageSize);
}

BENCHMARK(BM_TelwireGet)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetTls)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireGetMany)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGetMany)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireGetParallel)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGetParallel)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireFetch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlFetch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwirePut)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireMail)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlMail)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireMailSink)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlMailSink)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelwireMailbox)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlMailbox)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Uses find, not the index operator, so that a name never measured is not inserted as 0 and then
// divided by. With 30720 KiB against 20480 it prints 30.0 MiB / 20.0 MiB = 1.50.
void PrintPeak(const std::string& a, const std::string& b) {
  const auto pa = peakKibibytes.find(a), pb = peakKibibytes.find(b);
  if (pa == peakKibibytes.end() || pb == peakKibibytes.end()) return;
  std::printf("%-44s %8.1f MiB / %6.1f MiB = %6.2f\n", (a + " : " + b).c_str(),
              static_cast<double>(pa->second) / 1024, static_cast<double>(pb->second) / 1024,
              static_cast<double>(pa->second) / static_cast<double>(pb->second));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios(
      "best times and ratios (targets: get within 1.2 times curl, https within 1.3, fetch and "
      "put within 1.2)",
      {{"telwire get", "curl get"},
       {"telwire get https", "curl get https"},
       {"telwire get 100 x 250 B https", "curl get 100 x 250 B https"},
       {"telwire get -Z 8 x 100 MiB", "curl -Z 8 x 100 MiB"},
       {"telwire fetch", "curl fetch"},
       {"telwire put", "curl put"},
       {"telwire mail", "curl mail"},
       {"telwire mail sink", "curl mail sink"},
       {"telwire mailbox", "curl mailbox"}});
  std::printf("\npeak memory and ratios (target: get within 1.5 times curl's)\n");
  for (const auto& [a, b] : {std::pair<std::string, std::string>{"telwire get", "curl get"},
                             {"telwire get https", "curl get https"},
                             {"telwire fetch", "curl fetch"},
                             {"telwire put", "curl put"},
                             {"telwire mail", "curl mail"},
                             {"telwire mail sink", "curl mail sink"},
                             {"telwire mailbox", "curl mailbox"}})
    PrintPeak(a, b);
}
