// Submitting one mail to a local aiosmtpd: SmtpSendMessage (connect, sender, recipient, data,
// close) and the face's SubmitMail of the whole message against curl uploading the same
// message, for 1 MiB and 10 MiB bodies; then the same to a fast sink of the benchmark's own,
// where the client's cost shows, with SubmitMail composing the mail from its body file and
// from a 10 MiB attachment as it goes. The body goes
// out as one line write, so its cost must grow linearly with its size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "BestTimes.h"
#include "RealServer.h"
#include "SmtpSink.h"
#include "telwire/MailSubmission.h"
#include "telwire/SmtpSock.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kAddress = "127.0.0.4";
const std::string kSender = "Ann Sender <ann@localhost>";
const std::string kRecipient = "Bob <bob@localhost>";
const std::string kSubject = "A large mail";
constexpr std::uint16_t kSinkPort = 2526;
// The keys built in Measure must match the strings in main letter for letter, or a ratio finds no
// time to compare.
telwire::bench::BestTimes best;  // seconds per mail, by "what/size"

// A memo-like text of CR LF lines, some of them opening with a dot, of at least mib MiB.
std::string Body(long mib) {
  std::string body;
  for (int i = 0; body.size() < static_cast<std::size_t>(mib) << 20; ++i)
    body += (i % 7 ? "" : ".") + std::string("line ") + std::to_string(i) +
            " of a mail body with some text in it, caf\xe9 and more\r\n";
  return body;
}

// Members are built in this order and destroyed in reverse: the files exist before the aiosmtpd
// starts and go after it has been destroyed. The sink is up before the constructor's body runs.
struct Server {
  ScratchDirectory files;
  std::map<long, std::string> bodies;
  std::map<long, std::string> messages;  // the header lines and the body
  std::unique_ptr<RealServer> aiosmtpd;
  telwire::bench::SmtpSink sink{kAddress, kSinkPort};
  Server() {
    for (long mib : {1, 10}) {
      // Of the three line ends after "8bit", the first closes that header line, the second is the
      // empty line that ends the header, and the third makes the body open with an empty line.
      bodies[mib] = Body(mib);
      // curl's upload: the same header lines and body; curl doubles the leading dots itself.
      const std::string message = "From: " + kSender + "\r\nTo: " + kRecipient +
                                  "\r\nSubject: " + kSubject +
                                  "\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
                                  "Content-Transfer-Encoding: 8bit\r\n\r\n\r\n" +
                                  bodies[mib];
      telwire::test::WriteFile(files.path() / (std::to_string(mib) + ".eml"), message);
      // BM_SubmitMail sends this copy from memory, while curl and BM_SubmitMailToSink read the
      // .eml file.
      messages[mib] = message;
    }
    for (long mib : {1, 10})
      telwire::test::WriteFile(files.path() / (std::to_string(mib) + ".txt"), bodies[mib]);
    aiosmtpd =
        std::make_unique<RealServer>("smtp", kAddress, 25, std::vector<std::string>{"--discard"});
  }
  // The extension brings its own dot: File(10, ".eml") ends in "10.eml".
  std::string File(long mib, const char* extension) const {
    return (files.path() / (std::to_string(mib) + extension)).string();
  }
};
// Built on the first call and kept until the program exits, so all benchmarks share one pair of
// servers and one set of files.
Server& TheServer() {
  static Server server;
  return server;
}

template <typename Send>
void Measure(benchmark::State& state, const std::string& what, Send send) {
  // Taken before the loop, so that starting the servers and writing the files never counts as
  // sending time.
  Server& server = TheServer();
  const long mib = state.range(0);
  const std::string key = what + "/" + std::to_string(mib) + "MiB";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Whatever send does is timed: opening files for the sources, or starting a shell and a curl
    // process.
    send(server, mib);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The benchmarks are registered with UseManualTime, so the library reports this figure and not
    // its own clock.
    state.SetIterationTime(took.count());
    best.Record(key, took.count());
  }
  // Counts the nominal size, without the header lines or the few bytes by which the body runs
  // over.
  state.SetBytesProcessed(state.iterations() * (mib << 20));
}

// One whole mail through the client.
void SendMail(const std::string& host, const std::string& body) {
  if (telwire::SmtpConnect(host) <= 0) std::abort();
  // The chain stops at the first step that fails, and its order is the one SMTP demands: sender,
  // recipient, then data.
  const bool sent = telwire::SmtpMailFrom(kSender) && telwire::SmtpRcptTo(kRecipient) &&
                    telwire::SmtpSendMessage(kSender, kRecipient, kSubject, body);
  telwire::SmtpClose();
  // A failed mail ends the program, since its short time would otherwise pass for a good result.
  if (!sent) std::abort();
}

void BM_SmtpSendMessage(benchmark::State& state) {
  // The size must be one the Server constructor prepared (1 or 10). For another, operator[] would
  // add an empty body and the run would time an empty mail.
  Measure(state, "SmtpSendMessage",
          [](Server& server, long mib) { SendMail(kAddress, server.bodies[mib]); });
}

void BM_SubmitMail(benchmark::State& state) {
  Measure(state, "SubmitMail", [](Server& server, long mib) {
    // The envelope takes bare addresses; the display names stand only in the message's own header
    // lines.
    const telwire::Submission sent = telwire::SubmitMail(
        {kAddress, 25}, {"ann@localhost", {"bob@localhost"}}, server.messages[mib]);
    if (!sent.outcome) std::abort();
  });
}

void BM_Curl(benchmark::State& state) {
  Measure(state, "curl", [](Server& server, long mib) {
    const std::string command = "curl -s smtp://" + kAddress + " -T " +
                                (server.files.path() / (std::to_string(mib) + ".eml")).string() +
                                " --mail-from ann@localhost --mail-rcpt bob@localhost";
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

// A file's bytes, opened anew for each reading.
telwire::PartOpener FileBytes(const std::string& path) {
  // The path is copied into the opener, so it outlives the caller's string. Each call opens a new
  // descriptor and so reads from the start of the file.
  return [path]() -> telwire::ByteSource {
    // Copies of the source share one descriptor and one file position; it is closed when the last
    // copy goes.
    auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY)), [](int* f) {
      ::close(*f);
      delete f;
    });
    return [fd](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
      // Hands on read's own result: the number of bytes, 0 at the end of the file, -1 on an error.
      return ::read(*fd, buffer, capacity);
    };
  };
}

void BM_SubmitMailToSink(benchmark::State& state) {
  Measure(state, "SubmitMail sink", [](Server& server, long mib) {
    // The second pair of parentheses calls the opener, so SubmitMail receives an open source of
    // the finished message, not something to compose.
    const telwire::Submission sent =
        telwire::SubmitMail({kAddress, kSinkPort}, {"ann@localhost", {"bob@localhost"}},
                            FileBytes(server.File(mib, ".eml"))());
    if (!sent.outcome) std::abort();
  });
}

void BM_ComposedToSink(benchmark::State& state) {
  Measure(state, "composed sink", [](Server& server, long mib) {
    telwire::MailContent content;
    content.fields = {kSender, {kRecipient}, kSubject};
    // Here the opener itself is handed over, uncalled, and the .txt file holds the body alone: the
    // header lines come from the fields.
    content.text = FileBytes(server.File(mib, ".txt"));
    const telwire::Submission sent =
        telwire::SubmitMail({kAddress, kSinkPort}, {"ann@localhost", {"bob@localhost"}}, content);
    if (!sent.outcome) std::abort();
  });
}

void BM_AttachmentToSink(benchmark::State& state) {
  Measure(state, "attachment sink", [](Server& server, long mib) {
    telwire::MailContent content;
    content.fields = {kSender, {kRecipient}, kSubject};
    content.text = telwire::PartFromBytes("see the attachment\r\n");
    // The large file travels as an attachment beside a one-line text, so nearly all the cost is
    // the attachment's.
    content.attachments.push_back({"body.txt", FileBytes(server.File(mib, ".txt")), ""});
    const telwire::Submission sent =
        telwire::SubmitMail({kAddress, kSinkPort}, {"ann@localhost", {"bob@localhost"}}, content);
    if (!sent.outcome) std::abort();
  });
}

void BM_CurlToSink(benchmark::State& state) {
  Measure(state, "curl sink", [](Server& server, long mib) {
    const std::string command = "curl -s smtp://" + kAddress + ":" + std::to_string(kSinkPort) +
                                " -T " + server.File(mib, ".eml") +
                                " --mail-from ann@localhost --mail-rcpt bob@localhost";
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

// Each Arg becomes state.range(0), the size in MiB, and must be one that Server prepares.
BENCHMARK(BM_SmtpSendMessage)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitMail)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitMailToSink)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposedToSink)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
// Runs at 10 MiB only, so the table in main has no 1 MiB row for it.
BENCHMARK(BM_AttachmentToSink)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlToSink)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed after the runs, which fill best. The last two pairs set a client against itself: with
  // ten times the data, times about ten apart mean linear growth, and a much wider gap means worse
  // than linear.
  best.PrintRatios("best times and ratios", {{"SmtpSendMessage/10MiB", "curl/10MiB"},
                                             {"SmtpSendMessage/1MiB", "curl/1MiB"},
                                             {"SubmitMail/10MiB", "curl/10MiB"},
                                             {"SubmitMail/1MiB", "curl/1MiB"},
                                             {"SubmitMail sink/10MiB", "curl sink/10MiB"},
                                             {"composed sink/10MiB", "curl sink/10MiB"},
                                             {"attachment sink/10MiB", "curl sink/10MiB"},
                                             {"SubmitMail sink/1MiB", "curl sink/1MiB"},
                                             {"SmtpSendMessage/10MiB", "SmtpSendMessage/1MiB"},
                                             {"curl/10MiB", "curl/1MiB"}});
}
