// The secure clients against local servers over TLS, each against curl doing the same: a
// 10 MiB page from nginx over HTTPS, a 100 MiB FTPS download and upload with vsftpd (anonymous,
// every data connection resuming the control connection's session; curl's FTPS data
// connections do not get through pyftpdlib's), and a 10 MiB mail over STARTTLS with AUTH to
// aiosmtpd. The certificates are made for the run. Run as root: vsftpd needs it.
// The page fetches are measured twice more with the system's trust store, the run's CA added
// to a copy of its bundle (SSL_CERT_FILE for the clients, --cacert for curl), so that what the
// store costs to read counts: a 250-byte page, and the 10 MiB one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BestTimes.h"
#include "RealServer.h"
#include "telwire/FtpSock.h"
#include "telwire/HttpSock.h"
#include "telwire/SmtpSock.h"
#include "telwire/Tls.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;
using telwire::test::TestCertificates;

// The certificate is made for this address, so the servers and the URLs must all use it for the
// TLS checks to pass.
const std::string kAddress = "127.0.0.7";
// Shifting by 20 multiplies by 1 MiB, so this is 10485760 bytes. The braces make the 10 a size_t
// before the shift.
constexpr std::size_t kPageSize = std::size_t{10} << 20;
constexpr std::size_t kFileSize = std::size_t{100} << 20;
constexpr std::size_t kMailSize = std::size_t{10} << 20;
constexpr std::size_t kSmallPageSize = 250;
// The system's bundle of trusted CAs (OpenSSL's default file on Debian).
const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
telwire::bench::BestTimes best;  // seconds, by what

// Because it never returns, callers need no return or else after it, and a failed transfer cannot
// be recorded as a fast one.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "failed: %s\n", why.c_str());
  std::abort();
}

// The first list is taken by value, so the caller's own list stays as it was; the extra options
// follow it in order.
std::vector<std::string> With(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// Lines of text for the page and the mail; every byte value for the file.
std::string TextOf(std::size_t size) {
  std::string text;
  // Stops at the first whole line that reaches the size. For 250 bytes that is seven lines, one of
  // 37 bytes with its dot and six of 36, 253 in all, which is why Lab cuts the small page.
  for (int i = 0; text.size() < size; ++i) {
    if (i % 7 == 0) text += '.';
    text += "line " + std::to_string(i) + " of some text, caf\xe9 and more\r\n";
  }
  return text;
}

std::string BytesOf(std::size_t size) {
  std::string bytes(size, '\0');
  // As 131 is odd, the low byte of i * 131 takes all 256 values in every 256 bytes. The shifted
  // part changes every 4096 bytes, so neighbouring blocks differ: byte 0 is 0, byte 1 is 131, byte
  // 4096 is 1. The pattern repeats after 1 MiB.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 12));
  return bytes;
}

// The order of the members matters: tls needs the certificates, and bundle needs the store
// directory. The servers come last, so they are destroyed first, while their files and
// certificates still exist.
struct Lab {
  TestCertificates certificates{{kAddress}};
  const telwire::TlsOptions tls{certificates.File("ca.pem")};
  // site is nginx's root, local holds the files curl uploads, and store holds the bundle.
  ScratchDirectory site, local, store;
  std::string bundle = (store.path() / "bundle.pem").string();
  std::string file = BytesOf(kFileSize);
  std::string mailBody = TextOf(kMailSize);
  std::unique_ptr<RealServer> nginx, smtp, ftp;

  Lab() {
    telwire::test::WriteFile(site.path() / "page.html", TextOf(kPageSize));
    // Cut to exactly kSmallPageSize; the 250 here and that constant must change together.
    telwire::test::WriteFile(site.path() / "small.html", TextOf(kSmallPageSize).substr(0, 250));
    // The run's CA comes after the system's, so a client has the whole store to read and can still
    // verify the local servers.
    telwire::test::WriteFile(bundle, telwire::test::ReadFile(kSystemBundle) +
                                         telwire::test::ReadFile(certificates.File("ca.pem")));
    telwire::test::WriteFile(local.path() / "up.bin", file);
    telwire::test::WriteFile(local.path() / "mail.eml", "Subject: big\r\n\r\n" + mailBody);
    nginx = std::make_unique<RealServer>(
        "nginx", kAddress, 443,
        With({"--root", site.path().string()}, certificates.ServerOptions()));
    // The name and password must match those in BM_SmtpStartTls and BM_CurlSmtpStartTls.
    smtp = std::make_unique<RealServer>(
        "smtp", kAddress, 587,
        With({"--port", "587", "--starttls", "--auth", "ann:s3cret", "--discard"},
             certificates.ServerOptions()));
    ftp = std::make_unique<RealServer>("vsftpd", kAddress, 21, certificates.ServerOptions());
    // The directory comes from the server object, so the file can be placed only after vsftpd has
    // been created.
    telwire::test::WriteFile(ftp->state() / "root" / "down.bin", file);
  }
  // The -S lets curl print its errors in spite of -s. The CA named here replaces curl's usual
  // store, so runs against the large bundle build their own command.
  std::string Curl(const std::string& arguments) const {
    return "curl -s -S --cacert " + certificates.File("ca.pem") + " " + arguments;
  }
};
Lab& TheLab() {
  static Lab lab;
  return lab;
}

template <typename Run>
void Measure(benchmark::State& state, const std::string& what, std::size_t bytes, Run run) {
  // Builds the lab outside the timed part; the call inside the loop then only returns the
  // reference.
  TheLab();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run(TheLab());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    best.Record(what, took.count());
  }
  // bytes is the payload of one run, without headers or TLS overhead.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The command goes through a shell, so the timed curl runs include starting the shell and the
// process.
void System(const std::string& command) {
  if (std::system(command.c_str()) != 0) Fail(command);
}

void BM_FetchSecurePage(benchmark::State& state) {
  Measure(state, "FetchSecurePage", kPageSize, [](Lab& lab) {
    // New strings on each run, so the cost of growing the page's buffer is counted every time.
    std::string header, body;
    if (!telwire::FetchSecurePage(kAddress, "/page.html", header, body, lab.tls))
      Fail(telwire::HttpLastFailure());
    benchmark::DoNotOptimize(body.data());
  });
}

void BM_CurlHttps(benchmark::State& state) {
  Measure(state, "curl https", kPageSize,
          [](Lab& lab) { System(lab.Curl("-o /dev/null https://" + kAddress + "/page.html")); });
}

// The clients trust the system's store alone, which SSL_CERT_FILE names while they run.
void FetchTrustingTheSystemStore(Lab& lab, const std::string& path) {
  ::setenv("SSL_CERT_FILE", lab.bundle.c_str(), 1);
  std::string header, body;
  // No TlsOptions are passed, so trust comes from the environment alone. The variable is set for
  // the whole process and removed before the result is checked, so the benchmarks that use lab.tls
  // do not run with it.
  const bool fetched = telwire::FetchSecurePage(kAddress, path, header, body);
  ::unsetenv("SSL_CERT_FILE");
  if (!fetched) Fail(telwire::HttpLastFailure());
  benchmark::DoNotOptimize(body.data());
}

void BM_SmallPageSystemStore(benchmark::State& state) {
  // Static, because the library may enter this function more than once, while only one fetch can
  // be the first.
  static bool first = true;
  if (first) {
    // The first fetch of the process reads the store; it is shown on its own.
    first = false;
    // The lab is made before the clock starts; otherwise the first fetch would be charged with
    // starting the servers.
    Lab& lab = TheLab();
    const auto start = std::chrono::steady_clock::now();
    FetchTrustingTheSystemStore(lab, "/small.html");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Recorded under a key of its own and left out of the iteration times, so the later fetches
    // show the cost once the store has been read.
    best.Record("https 250 B, system store, first fetch", took.count());
  }
  Measure(state, "https 250 B, system store", kSmallPageSize,
          [](Lab& lab) { FetchTrustingTheSystemStore(lab, "/small.html"); });
}

void BM_CurlSmallPageSystemStore(benchmark::State& state) {
  Measure(state, "curl https 250 B, system store", kSmallPageSize, [](Lab& lab) {
    System("curl -s -S --cacert " + lab.bundle + " -o /dev/null https://" + kAddress +
           "/small.html");
  });
}

void BM_PageSystemStore(benchmark::State& state) {
  Measure(state, "https 10 MiB, system store", kPageSize,
          [](Lab& lab) { FetchTrustingTheSystemStore(lab, "/page.html"); });
}

void BM_CurlPageSystemStore(benchmark::State& state) {
  Measure(state, "curl https 10 MiB, system store", kPageSize, [](Lab& lab) {
    System("curl -s -S --cacert " + lab.bundle + " -o /dev/null https://" + kAddress +
           "/page.html");
  });
}

void BM_FtpsDownload(benchmark::State& state) {
  Measure(state, "ftps download", kFileSize, [](Lab& lab) {
    // Each run is a full session, from connecting to quitting, to match curl, which logs in anew
    // for every transfer.
    if (telwire::FtpConnectSecure(kAddress, "anonymous", "guest", lab.tls) < 0)
      Fail(telwire::FtpLastReply());
    const telwire::SocketHandle data = telwire::FtpStartRetrieve("down.bin");
    if (data < 0) Fail(telwire::FtpLastReply());
    static char block[64 * 1024];
    std::size_t received = 0;
    // The loop ends both at the end of the data and on an error, since each gives n <= 0. The
    // count of bytes checked below tells a whole file from one cut short.
    for (int n; (n = telwire::recv(data, block, sizeof block, 0)) > 0;)
      received += static_cast<std::size_t>(n);
    if (!telwire::FtpFinishTransfer(data) || received != kFileSize) Fail(telwire::FtpLastReply());
    telwire::FtpQuit();
  });
}

void BM_CurlFtpsDownload(benchmark::State& state) {
  Measure(state, "curl ftps download", kFileSize, [](Lab& lab) {
    // With --ssl-reqd curl fails rather than go on in the clear, so a run without TLS cannot
    // count.
    System(lab.Curl("--ssl-reqd -o /dev/null ftp://anonymous:guest@" + kAddress + "/down.bin"));
  });
}

void BM_FtpsUpload(benchmark::State& state) {
  Measure(state, "ftps upload", kFileSize, [](Lab& lab) {
    if (telwire::FtpConnectSecure(kAddress, "anonymous", "guest", lab.tls) < 0)
      Fail(telwire::FtpLastReply());
    const telwire::SocketHandle data = telwire::FtpStartStore("upload/up.bin");
    if (data < 0) Fail(telwire::FtpLastReply());
    for (std::size_t sent = 0; sent < lab.file.size();) {
      // Offers at most 1 MiB at a time, which also keeps the length within an int. send may take
      // less, so the offset moves by what it took: 100 calls for the file if every piece is taken
      // whole.
      const int n = telwire::send(
          data, lab.file.data() + sent,
          static_cast<int>(std::min<std::size_t>(lab.file.size() - sent, 1 << 20)), 0);
      if (n <= 0) Fail(telwire::TlsFailure(data));
      sent += static_cast<std::size_t>(n);
    }
    // Sending every byte is not yet success: the transfer also has to finish properly before the
    // run counts.
    if (!telwire::FtpFinishTransfer(data)) Fail(telwire::FtpLastReply());
    telwire::FtpQuit();
  });
}

void BM_CurlFtpsUpload(benchmark::State& state) {
  Measure(state, "curl ftps upload", kFileSize, [](Lab& lab) {
    // Stored under another name than the client's up.bin, so the two uploads do not write to the
    // same file.
    System(lab.Curl("--ssl-reqd -T " + (lab.local.path() / "up.bin").string() +
                    " ftp://anonymous:guest@" + kAddress + "/upload/curl-up.bin"));
  });
}

void BM_SmtpStartTls(benchmark::State& state) {
  Measure(state, "smtp starttls", kMailSize, [](Lab& lab) {
    if (telwire::SmtpConnectSecure(kAddress, telwire::SmtpSecurity::kStartTls, lab.tls) < 0)
      Fail(telwire::SmtpLastReply());
    // The login comes after the switch to TLS and before the sender, and the first step that fails
    // skips the rest.
    const bool sent =
        telwire::SmtpAuthenticate("ann", "s3cret") && telwire::SmtpMailFrom("ann@localhost") &&
        telwire::SmtpRcptTo("bob@localhost") &&
        telwire::SmtpSendMessage("ann@localhost", "bob@localhost", "big", lab.mailBody);
    telwire::SmtpClose();
    if (!sent) Fail(telwire::SmtpLastReply());
  });
}

void BM_CurlSmtpStartTls(benchmark::State& state) {
  Measure(state, "curl smtp starttls", kMailSize, [](Lab& lab) {
    // The mail.eml file brings its own short header, whereas SmtpSendMessage is given the subject
    // and body apart.
    System(
        lab.Curl("--ssl-reqd --user ann:s3cret --mail-from ann@localhost --mail-rcpt "
                 "bob@localhost -T " +
                 (lab.local.path() / "mail.eml").string() + " smtp://" + kAddress + ":587"));
  });
}

// Fixes three iterations, so the library does not choose a count of its own for these long
// transfers; the table then compares the best of the three.
#define TIMED(name) BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)
TIMED(BM_FetchSecurePage);
TIMED(BM_CurlHttps);
// Has to stay ahead of BM_PageSystemStore: if that ran first, it would be the one to read the
// system store, and the time recorded as the first fetch would be too low.
TIMED(BM_SmallPageSystemStore);
TIMED(BM_CurlSmallPageSystemStore);
TIMED(BM_PageSystemStore);
TIMED(BM_CurlPageSystemStore);
TIMED(BM_FtpsDownload);
TIMED(BM_CurlFtpsDownload);
TIMED(BM_FtpsUpload);
TIMED(BM_CurlFtpsUpload);
TIMED(BM_SmtpStartTls);
TIMED(BM_CurlSmtpStartTls);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each pair is the client's key, then curl's, spelled as in the Measure and Record calls. The
  // first fetch is set against the ordinary curl run because every curl is a new process and has
  // to read the bundle again.
  best.PrintRatios(
      "best times and ratios (targets: https 2, ftps 1.5, smtp 1.3; with the "
      "system store, both https 1.2)",
      {{"FetchSecurePage", "curl https"},
       {"https 250 B, system store", "curl https 250 B, system store"},
       {"https 250 B, system store, first fetch", "curl https 250 B, system store"},
       {"https 10 MiB, system store", "curl https 10 MiB, system store"},
       {"ftps download", "curl ftps download"},
       {"ftps upload", "curl ftps upload"},
       {"smtp starttls", "curl smtp starttls"}});
}
