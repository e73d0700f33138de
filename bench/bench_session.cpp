// The HTTP session against libcurl's easy interface in this same process (which keeps its
// connection and its TLS session between transfers): 1,000 GETs of a 250-byte page over HTTP
// and over HTTPS, and 50 GETs of 10 MiB over HTTPS, from a local nginx, each body handed to a
// sink that counts it. The one-shot TransferPage does the same small GETs, a connection and a
// handshake each. A soak of 100,000 GETs over one session's kept connections checks that the
// descriptors and the memory stay flat. Without libcurl's headers at build time, the libcurl
// rows are left out. A Digest login (apache2's mod_auth_digest, MD5, qop=auth) for 1,000 small
// GETs in a session against libcurl's easy handle with CURLAUTH_DIGEST.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "RealServer.h"
#include "telwire/HttpSession.h"

#ifdef TELWIRE_BENCH_LIBCURL
#include <curl/curl.h>
#endif

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;
using telwire::test::TestCertificates;

const std::string kAddress = "127.0.0.9";
constexpr int kSmallGets = 1000;
constexpr std::size_t kSmallSize = 250;
constexpr int kLargeGets = 50;
constexpr std::size_t kLargeSize = std::size_t{10} << 20;
telwire::bench::BestTimes best;  // seconds, by what

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "failed: %s\n", why.c_str());
  std::abort();
}

struct Lab {
  TestCertificates certificates{{kAddress}};
  ScratchDirectory site;
  std::unique_ptr<RealServer> nginx;
  Lab() {
    telwire::test::WriteFile(site.path() / "small.txt", std::string(kSmallSize, 's'));
    telwire::test::WriteFile(site.path() / "large.bin", std::string(kLargeSize, 'l'));
    nginx = std::make_unique<RealServer>(
        "nginx", kAddress, 80,
        telwire::test::With({"--root", site.path().string()}, certificates.ServerOptions()));
  }
  std::string Url(const std::string& scheme, const std::string& name) const {
    return scheme + "://" + kAddress + "/" + name;
  }
};
Lab& TheLab() {
  static Lab lab;
  return lab;
}

// apache2 behind a Digest login: "me" with the password "pw" in the realm "lab".
struct DigestLab {
  ScratchDirectory site, secrets;
  std::unique_ptr<RealServer> apache;
  DigestLab() {
    telwire::test::WriteFile(site.path() / "small.txt", std::string(kSmallSize, 's'));
    telwire::test::WriteFile(secrets.path() / "digest",
                             "me:lab:57a4ac55dc7e82e64ea047567bd0d4fd\n");
    // apache2 leaves root for its own user, which reads the site and the passwords.
    namespace fs = std::filesystem;
    for (const fs::path& path : {site.path(), secrets.path()})
      fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const fs::path& path : {site.path() / "small.txt", secrets.path() / "digest"})
      fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
    apache = std::make_unique<RealServer>(
        "apache2", kAddress, 8080,
        std::vector<std::string>{"--root", site.path().string(), "--passwords",
                                 (secrets.path() / "digest").string(), "--port", "8080"});
  }
  std::string Url() const { return "http://" + kAddress + ":8080/small.txt"; }
};
DigestLab& TheDigestLab() {
  static DigestLab lab;
  return lab;
}

// A fresh session each run, logging in as its first GET is answered 401.
void DigestSessionGets(int count) {
  telwire::HttpSession session;
  telwire::HttpRequest request;
  request.url = TheDigestLab().Url();
  request.login = {"me", "pw"};
  for (int i = 0; i < count; ++i) {
    telwire::HttpResponse response;
    const telwire::Outcome outcome =
        session.Transfer(request, response, [](std::string_view) { return true; });
    if (!outcome || response.status != 200 || response.bodyBytes != kSmallSize)
      Fail("the Digest login: " + outcome.message + " " + response.statusLine);
  }
}

// Runs count GETs of the URL, checking that each body had its size.
using Gets = std::function<void(const std::string& url, int count, std::size_t size)>;

void Measure(benchmark::State& state, const std::string& what, const std::string& scheme,
             const std::string& name, int count, std::size_t size, const Gets& gets) {
  const std::string url = TheLab().Url(scheme, name);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gets(url, count, size);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    best.Record(what, took.count());
  }
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(size));
}

void GetsOn(telwire::HttpSession& session, const std::string& url, int count, std::size_t size) {
  telwire::HttpRequest request;
  request.url = url;
  request.tls = {TheLab().certificates.File("ca.pem")};
  for (int i = 0; i < count; ++i) {
    telwire::HttpResponse response;
    const telwire::Outcome outcome =
        session.Transfer(request, response, [](std::string_view) { return true; });
    if (!outcome || response.bodyBytes != size) Fail(outcome.message);
  }
}

// A fresh session each run: its first GET connects (and shakes hands) as libcurl's does.
void SessionGets(const std::string& url, int count, std::size_t size) {
  telwire::HttpSession session;
  GetsOn(session, url, count, size);
}

void OneShotGets(const std::string& url, int count, std::size_t size) {
  telwire::HttpRequest request;
  request.url = url;
  request.tls = {TheLab().certificates.File("ca.pem")};
  for (int i = 0; i < count; ++i) {
    telwire::HttpResponse response;
    const telwire::Outcome outcome =
        telwire::TransferPage(request, response, [](std::string_view) { return true; });
    if (!outcome || response.bodyBytes != size) Fail(outcome.message);
  }
}

#ifdef TELWIRE_BENCH_LIBCURL
std::size_t Counted(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

// One easy handle for the run, as a program reusing its connection would keep it.
void LibcurlGets(const std::string& url, int count, std::size_t size) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) Fail("curl_easy_init");
  std::size_t total = 0;
  const std::string ca = TheLab().certificates.File("ca.pem");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Counted);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  for (int i = 0; i < count; ++i) {
    total = 0;
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK || total != size) Fail(curl_easy_strerror(code));
  }
  curl_easy_cleanup(curl);
}

void LibcurlDigestGets(int count) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) Fail("curl_easy_init");
  std::size_t total = 0;
  const std::string url = TheDigestLab().Url();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  curl_easy_setopt(curl, CURLOPT_USERNAME, "me");
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "pw");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Counted);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  for (int i = 0; i < count; ++i) {
    total = 0;
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK || total != kSmallSize) Fail(curl_easy_strerror(code));
  }
  curl_easy_cleanup(curl);
}
#endif

// count GETs behind the Digest login, timed as Measure times.
void MeasureDigest(benchmark::State& state, const std::string& what,
                   const std::function<void(int)>& gets) {
  TheDigestLab();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gets(kSmallGets);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    best.Record(what, took.count());
  }
}

void BM_SessionSmall(benchmark::State& state, const std::string& scheme) {
  Measure(state, "session " + scheme + " 1000 x 250 B", scheme, "small.txt", kSmallGets, kSmallSize,
          SessionGets);
}
void BM_OneShotSmall(benchmark::State& state, const std::string& scheme) {
  Measure(state, "TransferPage " + scheme + " 1000 x 250 B", scheme, "small.txt", kSmallGets,
          kSmallSize, OneShotGets);
}
void BM_SessionLarge(benchmark::State& state) {
  Measure(state, "session https 50 x 10 MiB", "https", "large.bin", kLargeGets, kLargeSize,
          SessionGets);
}
void BM_SessionDigest(benchmark::State& state) {
  MeasureDigest(state, "session Digest 1000 x 250 B", DigestSessionGets);
}
#ifdef TELWIRE_BENCH_LIBCURL
void BM_LibcurlDigest(benchmark::State& state) {
  MeasureDigest(state, "libcurl Digest 1000 x 250 B", LibcurlDigestGets);
}
void BM_LibcurlSmall(benchmark::State& state, const std::string& scheme) {
  Measure(state, "libcurl " + scheme + " 1000 x 250 B", scheme, "small.txt", kSmallGets, kSmallSize,
          LibcurlGets);
}
void BM_LibcurlLarge(benchmark::State& state) {
  Measure(state, "libcurl https 50 x 10 MiB", "https", "large.bin", kLargeGets, kLargeSize,
          LibcurlGets);
}
#endif

// Descriptors open in this process.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

long PeakKibibytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 100,000 GETs over kept connections: after the first 1,000 (the session's buffers made), the
// rest add no descriptor and no memory.
void BM_Soak(benchmark::State& state) {
  const std::string url = TheLab().Url("http", "small.txt");
  for (auto _ : state) {
    telwire::HttpSession session;
    GetsOn(session, url, 1000, kSmallSize);
    const int descriptors = OpenDescriptors();
    const long peak = PeakKibibytes();
    GetsOn(session, url, 99'000, kSmallSize);
    state.counters["descriptors_added"] = OpenDescriptors() - descriptors;
    state.counters["peak_KiB_added"] = static_cast<double>(PeakKibibytes() - peak);
  }
}

#define TIMED(...) \
  BENCHMARK_CAPTURE(__VA_ARGS__)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)
TIMED(BM_SessionSmall, http, std::string("http"));
TIMED(BM_SessionSmall, https, std::string("https"));
TIMED(BM_OneShotSmall, http, std::string("http"));
TIMED(BM_OneShotSmall, https, std::string("https"));
BENCHMARK(BM_SessionLarge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Soak)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SessionDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
#ifdef TELWIRE_BENCH_LIBCURL
BENCHMARK(BM_LibcurlDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
TIMED(BM_LibcurlSmall, http, std::string("http"));
TIMED(BM_LibcurlSmall, https, std::string("https"));
BENCHMARK(BM_LibcurlLarge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef TELWIRE_BENCH_LIBCURL
  curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.PrintRatios("best times and ratios (target: a session at most 1.0 times libcurl)",
                   {{"session http 1000 x 250 B", "libcurl http 1000 x 250 B"},
                    {"session https 1000 x 250 B", "libcurl https 1000 x 250 B"},
                    {"session https 50 x 10 MiB", "libcurl https 50 x 10 MiB"},
                    {"session Digest 1000 x 250 B", "libcurl Digest 1000 x 250 B"},
                    {"TransferPage http 1000 x 250 B", "session http 1000 x 250 B"},
                    {"TransferPage https 1000 x 250 B", "session https 1000 x 250 B"}});
#ifdef TELWIRE_BENCH_LIBCURL
  curl_global_cleanup();
#endif
}
