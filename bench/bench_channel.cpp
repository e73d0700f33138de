// The text channel's line reading over a loopback connection, against the floor of the
// layer's own calls (receives of its 64 KiB read-ahead and nothing else); and the line scan
// alone, over a stand-in socket whose receives copy from memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "PlatformCalls.h"
#include "telwire/telwire.h"

namespace {

// Measures how fast lines are read, in three benchmarks that each drain about 10 MiB of generated
// CR LF text per iteration. The two loopback ones start a Blaster, connect to it and read until
// the peer closes, so thread start, connecting and closing count in their time. The third swaps
// the receive function in the platform call table for one that copies from memory, and rewinds its
// position before each pass.
const std::string kAddress = "127.0.0.3";
constexpr telwire::Port kPort = 7100;

// A server thread that accepts one connection, sends the bytes and closes.
class Blaster {
 public:
  // The thread keeps only a reference to bytes, so the string must outlive this object. Listening
  // starts before the thread does, so a client may connect at once: the kernel queues it until
  // accept runs.
  explicit Blaster(const std::string& bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kAddress.c_str(), &sa.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 1);
    thread_ = std::thread([this, &bytes] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      for (std::size_t sent = 0; sent < bytes.size();) {
        // A send may take only part of the rest, so the loop goes on from sent. MSG_NOSIGNAL turns
        // a vanished peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~Blaster() {
    // The thread uses listener_ in accept, so it is joined before the close. The join waits for a
    // client to have connected.
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_;
  std::thread thread_;
};

// Adds whole lines until size is reached, so the result may be longer: with lineLength 10, 873814
// lines of 12 bytes give 10485768 bytes for 10485760 asked. Rates are therefore computed from
// bytes.size().
std::string Lines(std::size_t size, std::size_t lineLength) {
  std::string text;
  while (text.size() < size) text += std::string(lineLength, 'x') + "\r\n";
  return text;
}

void BM_ReceiveLine(benchmark::State& state) {
  const std::string bytes = Lines(10 << 20, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Blaster blaster(bytes);
    const telwire::SocketHandle socket = telwire::OpenTcpConnection(kAddress, kPort);
    telwire::SocketTextStream input{}, output{};
    telwire::AttachTextChannel(socket, input, output);
    std::size_t total = 0;
    while (!telwire::InputExhausted(input)) total += telwire::ReceiveLine(input).size();
    benchmark::DoNotOptimize(total);
    telwire::GracefulClose(socket);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_ReceiveFloor(benchmark::State& state) {
  const std::string bytes = Lines(10 << 20, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Blaster blaster(bytes);
    const telwire::SocketHandle socket = telwire::OpenTcpConnection(kAddress, kPort);
    static char buffer[64 * 1024];
    while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
    telwire::GracefulClose(socket);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// The bytes a stand-in socket's receives give, from memory, then the peer's close.
struct InMemory {
  static inline const std::string* bytes = nullptr;
  static inline std::size_t next = 0;
  static ssize_t Receive(int, void* buffer, std::size_t length, int) {
    // With 100 bytes left and 65536 asked for, this gives 100 and then 0, which a receive's caller
    // takes as the peer's close.
    const std::size_t n = std::min(length, bytes->size() - next);
    std::memcpy(buffer, bytes->data() + next, n);
    next += n;
    return static_cast<ssize_t>(n);
  }
};

void BM_ReceiveLineInMemory(benchmark::State& state) {
  const std::string bytes = Lines(10 << 20, static_cast<std::size_t>(state.range(0)));
  const int socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  telwire::AdoptSocket(socket);
  const telwire::PlatformCalls saved = telwire::Platform();
  telwire::Platform().recv = &InMemory::Receive;
  InMemory::bytes = &bytes;
  for (auto _ : state) {
    // Without the rewind, the second pass would meet the end at once.
    InMemory::next = 0;
    telwire::SocketTextStream input{}, output{};
    telwire::AttachTextChannel(socket, input, output);
    std::size_t total = 0;
    while (!telwire::InputExhausted(input)) total += telwire::ReceiveLine(input).size();
    benchmark::DoNotOptimize(total);
  }
  // The table is shared by the whole process, so the real receive must be back before another
  // benchmark runs.
  telwire::Platform() = saved;
  telwire::closesocket(socket);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Line lengths: short lines (many line ends per block) and long ones (appending dominates).
BENCHMARK(BM_ReceiveLine)->Arg(10)->Arg(78)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveFloor)->Arg(78)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveLineInMemory)->Arg(10)->Arg(78)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
