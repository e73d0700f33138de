// The file transfer tab against a local pyftpdlib: a 100 MiB upload and download through the
// tab's own handlers and through the face's FTP session (a file as its source and sink),
// against curl and against the floor of the download's calls (a receive of the layer's 64 KiB
// read-ahead and one write of it, as the untyped file gathers the tab's pieces of 1024 bytes);
// then the CPU time the tab spends
// while a server stalls for 5 seconds in the middle of a download.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BestTimes.h"
#include "RealServer.h"
#include "TransferContent.h"
#include "Unit1.h"
#include "telwire/Exception.h"
#include "telwire/FileTransfer.h"
#include "telwire/FtpSock.h"
#include "telwire/Memory.h"
#include "telwire/UntypedFile.h"
#include "telwire/widgets/Interaction.h"

namespace {

using telwire::test::RealServer;
using telwire::test::ScratchDirectory;

const std::string kAddress = "127.0.0.5";       // the real server
const std::string kStallAddress = "127.0.0.6";  // the stalling one
// 100 << 20 is 104,857,600 bytes, and the size checks compare with exactly this number.
constexpr std::size_t kFileSize = std::size_t{100} << 20;
// The names given to Measure are the keys here; the pairs in main must spell them the same way.
telwire::bench::BestTimes best;  // seconds per transfer, by what

// Answers every file dialog with the name set beforehand; an error box ends the benchmark.
class Dialogs : public telwire::ModalInteraction {
 public:
  // Set this before calling a click handler. It keeps its value until it is overwritten, so a
  // stale name would send the next transfer to the wrong file.
  std::string answer;
  void ErrorBox(const std::string&, const std::string& text) override { Fail(text); }
  void MessageDialog(const std::string&, const std::string& text) override { Fail(text); }
  // Returning true stands for the user accepting the dialog. The kind is ignored, so the same
  // answer serves for opening and for saving.
  bool FileDialog(telwire::FileDialogKind, std::string& fileName) override {
    fileName = answer;
    return true;
  }
  // abort ends the process without running destructors or exit handlers, so a failed transfer
  // never reaches the ratios as a fast one.
  static void Fail(const std::string& text) {
    std::fprintf(stderr, "failed: %s\n", text.c_str());
    std::abort();
  }
};

// Members are destroyed in reverse order, so the server object goes before the directories it
// works in. The form is a raw pointer that main deletes, because it must be gone before the
// application shuts down.
struct Lab {
  ScratchDirectory home;
  ScratchDirectory local;
  std::unique_ptr<RealServer> ftp;
  Dialogs dialogs;
  telwire::TForm1* form = nullptr;

  // The order matters: the files exist before the server starts, the platform variable is set
  // before Qt initialises, and the dialogs are installed before the form is made. The final 0 of
  // setenv keeps a platform already chosen in the environment.
  Lab() {
    const std::string bytes = telwire::bench::TransferContent(kFileSize);
    telwire::test::WriteFile(home.path() / "down.bin", bytes);
    telwire::test::WriteFile(local.path() / "up.bin", bytes);
    ftp = std::make_unique<RealServer>(
        "ftp", kAddress, 21,
        std::vector<std::string>{"--home", home.path().string(), "--user", "telwire", "--password",
                                 "secret"});
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt needs argc and argv to stay valid as long as its application object, hence the statics.
    static int argc = 1;
    static char name[] = "bench_ftp";
    static char* argv[] = {name, nullptr};
    telwire::Application().Initialize(argc, argv);
    telwire::SetInteraction(&dialogs);
    form = new telwire::TForm1(nullptr);
    form->edHost->SetText(kAddress);
    form->edUser->SetText("telwire");
    form->edPass->SetText("secret");
  }
  std::string Url(const std::string& name) const {
    return "ftp://telwire:secret@" + kAddress + "/" + name;
  }
  // Compares the length, not the content. A missing file makes file_size throw. The transfers call
  // this inside their timed part, where it costs one file status query.
  void ExpectSize(const std::filesystem::path& path) const {
    if (std::filesystem::file_size(path) != kFileSize) Dialogs::Fail(path.string() + " is short");
  }
};
Lab& TheLab() {
  static Lab lab;
  return lab;
}

// Times the transfer; the file it is to write is removed first, untimed, so that no run pays
// for truncating the previous run's copy.
template <typename Transfer>
void Measure(benchmark::State& state, const std::string& what, const std::filesystem::path& target,
             Transfer transfer) {
  // Builds the lab before the clock starts, so that writing the files and starting the server is
  // not counted. This matters for a caller whose target is empty and so has not touched the lab
  // yet.
  TheLab();
  for (auto _ : state) {
    // An empty target means that the transfer writes no file. Removing a file that does not exist
    // is not an error, so the first run needs no special case.
    if (!target.empty()) std::filesystem::remove(target);
    const auto start = std::chrono::steady_clock::now();
    transfer();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The benchmarks are registered with UseManualTime, so this is the time the library reports,
    // and the removal above stays out of it.
    state.SetIterationTime(took.count());
    best.Record(what, took.count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

void BM_TabUpload(benchmark::State& state) {
  Measure(state, "tab upload", TheLab().home.path() / "tab-up.bin", [] {
    Lab& lab = TheLab();
    // For an upload the dialog names the local source and edFile the remote name. The server's
    // home is a local directory, so the result can be checked there directly.
    lab.dialogs.answer = (lab.local.path() / "up.bin").string();
    lab.form->edFile->SetText("tab-up.bin");
    // The timing and the size check both rely on the transfer being over when the handler returns.
    lab.form->UploadClick(nullptr);
    lab.ExpectSize(lab.home.path() / "tab-up.bin");
  });
}

// The part of the tab's upload before any connection: the local file read whole.
void BM_TabReadWholeFile(benchmark::State& state) {
  Measure(state, "tab file read", {}, [] {
    telwire::UntypedFile file;
    telwire::AssignFile(file, (TheLab().local.path() / "up.bin").string());
    telwire::OpenExisting(file);
    const std::int64_t size = telwire::FileSize(file);
    const telwire::MemoryBlock buffer = telwire::GetMem(size);
    telwire::BlockRead(file, buffer.get(), size);
    telwire::CloseFile(file);
    // Nothing else uses the bytes, so this keeps the compiler from treating the buffer as
    // unneeded.
    benchmark::DoNotOptimize(buffer.get());
  });
}

void BM_CurlUpload(benchmark::State& state) {
  Measure(state, "curl upload", TheLab().home.path() / "curl-up.bin", [] {
    Lab& lab = TheLab();
    // -s hides the progress meter and -S still prints errors. The time includes starting a shell
    // and curl, which the tab's own figure does not have.
    const std::string command =
        "curl -s -S -T " + (lab.local.path() / "up.bin").string() + " " + lab.Url("curl-up.bin");
    if (std::system(command.c_str()) != 0) Dialogs::Fail(command);
    lab.ExpectSize(lab.home.path() / "curl-up.bin");
  });
}

void BM_TabDownload(benchmark::State& state) {
  Measure(state, "tab download", TheLab().local.path() / "tab-down.bin", [] {
    Lab& lab = TheLab();
    // The roles are the reverse of the upload's: the dialog names the local target and edFile the
    // remote source.
    lab.dialogs.answer = (lab.local.path() / "tab-down.bin").string();
    lab.form->edFile->SetText("down.bin");
    lab.form->DownloadClick(nullptr);
    lab.ExpectSize(lab.local.path() / "tab-down.bin");
  });
}

// The floor of the download's own calls: the same control steps, then a plain loop of a
// receive of the read-ahead's size and one write of it, as the untyped file writes the tab's
// 1024-byte pieces once it has gathered 64 KiB of them.
void BM_FloorDownload(benchmark::State& state) {
  Measure(state, "floor download", TheLab().local.path() / "floor-down.bin", [] {
    Lab& lab = TheLab();
    // These calls take no session argument, so their order carries the state: connect, start the
    // retrieval, drain the data socket, finish, quit.
    if (telwire::FtpConnect(kAddress, "telwire", "secret") < 0) Dialogs::Fail("connect");
    const telwire::SocketHandle data = telwire::FtpStartRetrieve("down.bin");
    if (data < 0) Dialogs::Fail(telwire::FtpLastReply());
    telwire::UntypedFile file;
    telwire::AssignFile(file, (lab.local.path() / "floor-down.bin").string());
    telwire::CreateOrReplace(file);
    static char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(data, buffer, sizeof buffer, 0);
      // Zero is the server closing the data connection, which marks the end of the file. An error
      // leaves the loop in the same way, and a transfer cut short by it is caught by the later
      // checks.
      if (n <= 0) break;
      // Writes straight to the descriptor, past the untyped file's own gathering. A partial write
      // counts as a failure and is not resumed.
      if (::write(file.descriptor, buffer, static_cast<std::size_t>(n)) != n)
        Dialogs::Fail("write");
    }
    telwire::CloseFile(file);
    if (!telwire::FtpFinishTransfer(data)) Dialogs::Fail(telwire::FtpLastReply());
    telwire::FtpQuit();
    lab.ExpectSize(lab.local.path() / "floor-down.bin");
  });
}

void BM_CurlDownload(benchmark::State& state) {
  Measure(state, "curl download", TheLab().local.path() / "curl-down.bin", [] {
    Lab& lab = TheLab();
    const std::string command = "curl -s -S -o " + (lab.local.path() / "curl-down.bin").string() +
                                " " + lab.Url("down.bin");
    if (std::system(command.c_str()) != 0) Dialogs::Fail(command);
    lab.ExpectSize(lab.local.path() / "curl-down.bin");
  });
}

// One login of the face's FTP session, the transfer, and QUIT.
template <typename Transfer>
void InFaceSession(Transfer transfer) {
  // The session lives for this one call, so login and QUIT are part of the measured time, as they
  // are for the floor.
  telwire::FileTransferSession session;
  if (!telwire::OpenFileTransfer(session, {kAddress, 21}, "telwire", "secret")) std::abort();
  const telwire::Outcome moved = transfer(session);
  if (!moved) Dialogs::Fail(moved.message);
  if (!telwire::CloseFileTransfer(session)) std::abort();
}

void BM_FaceUpload(benchmark::State& state) {
  Measure(state, "face upload", TheLab().home.path() / "face-up.bin", [] {
    Lab& lab = TheLab();
    std::FILE* file = std::fopen((lab.local.path() / "up.bin").c_str(), "rb");
    InFaceSession([file](telwire::FileTransferSession& session) {
      return telwire::StoreFile(session, "face-up.bin",
                                [file](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
                                  // fread returns a short count both at the end and on an error,
                                  // so ferror tells them apart: -1 reports the error, and 0 is
                                  // left to mean the end of the file.
                                  const std::size_t n = std::fread(buffer, 1, capacity, file);
                                  return std::ferror(file) ? -1 : static_cast<std::ptrdiff_t>(n);
                                });
    });
    std::fclose(file);
    lab.ExpectSize(lab.home.path() / "face-up.bin");
  });
}

void BM_FaceDownload(benchmark::State& state) {
  Measure(state, "face download", TheLab().local.path() / "face-down.bin", [] {
    Lab& lab = TheLab();
    std::FILE* file = std::fopen((lab.local.path() / "face-down.bin").c_str(), "wb");
    InFaceSession([file](telwire::FileTransferSession& session) {
      return telwire::RetrieveFile(session, "down.bin", [file](std::string_view piece) {
        // A short fwrite, as on a full disk, returns false to the session.
        return std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
      });
    });
    // The close must come before the size check: stdio may still hold the last bytes in its
    // buffer, and the file would look short.
    std::fclose(file);
    lab.ExpectSize(lab.local.path() / "face-down.bin");
  });
}

// --- a server that stalls in the middle of a download -----------------------------------------

constexpr auto kStall = std::chrono::seconds(5);
// 1 << 20 is 1,048,576 bytes sent on each side of the pause, 2 MiB in all.
constexpr std::size_t kStallHalf = std::size_t{1} << 20;

// Returns a listening descriptor that the caller closes. Port 0 lets the kernel pick a free port,
// which the caller then asks for with getsockname.
int Listen(const std::string& address, std::uint16_t port) {
  // SOCK_CLOEXEC keeps the listener from being inherited by programs this process starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0)
    Dialogs::Fail("cannot listen on " + address);
  return fd;
}

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE would end the whole benchmark.
void SendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads byte by byte so that nothing of the following command is consumed. It also stops when the
// peer closes or the read fails.
void ReadLine(int fd) {
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
  }
}

// One download: the login, a 227 naming the data port, 1 MiB, the stall, 1 MiB, the close.
void ServeStallingDownload(int control, int dataListener, std::uint16_t dataPort) {
  const int fd = ::accept(control, nullptr, nullptr);
  SendAll(fd, "220 ready\r\n");
  // The script never looks at the commands; it answers by position. A client that sent one more or
  // one fewer before asking for passive mode would get replies meant for other commands.
  for (const char* reply : {"331 password?\r\n", "230 in\r\n", "200 binary\r\n"}) {
    ReadLine(fd);
    SendAll(fd, reply);
  }
  ReadLine(fd);
  // The port travels as its high and low byte: 40000 is sent as 156,64, since 156 * 256 + 64 =
  // 40000. The address is spelled out here and must agree with kStallAddress.
  SendAll(fd, "227 Entering Passive Mode (127,0,0,6," + std::to_string(dataPort / 256) + "," +
                  std::to_string(dataPort % 256) + ").\r\n");
  ReadLine(fd);
  SendAll(fd, "150 sending\r\n");
  // The client may connect before this accept; the listener's backlog holds the connection until
  // then.
  const int data = ::accept(dataListener, nullptr, nullptr);
  const std::string half(kStallHalf, 'x');
  SendAll(data, half);
  // The data connection stays open and silent here, so the client can neither read nor see an end.
  std::this_thread::sleep_for(kStall);
  SendAll(data, half);
  ::shutdown(data, SHUT_WR);
  char drain[4096];
  // Waits for the client to close its side before the 226 goes out. A client that waited for the
  // 226 before closing the data connection would hang here.
  while (::recv(data, drain, sizeof drain, 0) > 0) {
  }
  ::close(data);
  SendAll(fd, "226 sent\r\n");
  ReadLine(fd);
  SendAll(fd, "221 bye\r\n");
  ::close(fd);
}

// Counts the calling thread alone, so the server thread's work stays out of the tab's figure.
// Seconds and nanoseconds are joined: 2 s and 500,000,000 ns give 2.5.
double ThreadCpuSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Negative means that the stall benchmark has not run, for instance because a filter left it out;
// main then prints no line for it.
double stallCpu = -1, stallWall = -1;

void BM_TabDownloadThroughAStall(benchmark::State& state) {
  Lab& lab = TheLab();
  // Both listeners are open before the server thread starts, so the client cannot arrive too early
  // and be refused.
  const int control = Listen(kStallAddress, 21);
  const int dataListener = Listen(kStallAddress, 0);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(dataListener, reinterpret_cast<sockaddr*>(&sa), &length);
  const std::uint16_t dataPort = ntohs(sa.sin_port);
  for (auto _ : state) {
    std::thread server(ServeStallingDownload, control, dataListener, dataPort);
    lab.dialogs.answer = (lab.local.path() / "stalled.bin").string();
    lab.form->edHost->SetText(kStallAddress);
    lab.form->edFile->SetText("stalled.bin");
    // The CPU clock is read just outside the wall clock at both ends, so it covers the whole
    // handler call.
    const double cpuBefore = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    lab.form->DownloadClick(nullptr);
    stallWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stallCpu = ThreadCpuSeconds() - cpuBefore;
    // Joined before the next iteration or the closing of the listeners, both of which the thread
    // uses.
    server.join();
    // The form is shared by the other benchmarks, which expect the real server's address in it.
    lab.form->edHost->SetText(kAddress);
    state.SetIterationTime(stallWall);
  }
  ::close(control);
  ::close(dataListener);
  state.counters["cpu_s"] = stallCpu;
}

// A fixed count keeps the library from choosing its own number of 100 MiB runs; the best of the
// five goes into the ratios.
BENCHMARK(BM_TabUpload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabReadWholeFile)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUpload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabDownload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorDownload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceUpload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceDownload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
// Once is enough, as the pause alone makes a run last at least 5 seconds.
BENCHMARK(BM_TabDownloadThroughAStall)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The first name of a pair is set against the second, so both must have been recorded under
  // exactly these names.
  best.PrintRatios("best times of 100 MiB and ratios", {{"tab upload", "curl upload"},
                                                        {"tab file read", "tab upload"},
                                                        {"tab download", "curl download"},
                                                        {"tab download", "floor download"},
                                                        {"floor download", "curl download"},
                                                        {"face upload", "curl upload"},
                                                        {"face download", "curl download"}});
  // The share is CPU time over the stall's nominal length, not over the wall time: 0.05 s of CPU
  // in 5 s prints as 1.00 %.
  if (stallCpu >= 0)
    std::printf("download through a %lld s stall: %.3f s wall, %.3f s CPU = %.2f %% of the stall\n",
                static_cast<long long>(kStall.count()), stallWall, stallCpu,
                100.0 * stallCpu / static_cast<double>(kStall.count()));
  // Qt widgets must be destroyed while the application object still exists, so the form goes
  // first.
  delete TheLab().form;
  // The dialogs belong to the static lab, which is destroyed at exit, so the pointer to them is
  // withdrawn before that.
  telwire::SetInteraction(nullptr);
  telwire::Application().Shutdown();  // before the exit handlers, which Qt does not outlive
}
