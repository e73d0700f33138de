/*
 * Runs the server side of one TCP connection from a script. The building calls only append
 * closures to steps_; Start() launches the thread that waits for a client, accepts it and runs
 * them in order. The script must be complete before Start(), as no lock guards steps_ or
 * received_. Received() signals through the collect_ pipe and joins the thread before it reads the
 * record. The free functions derive addresses and ports from the running test's name, open
 * listening sockets and inspect the process's own interfaces and descriptors.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>

#include "SocketAddress.h"

namespace telwire::test {
namespace {

// How long a peer still waits for its client once the test has asked for what it received.
constexpr auto kAcceptLimit = std::chrono::seconds(15);
constexpr auto kReadLimit = std::chrono::seconds(40);
constexpr auto kBlockPause = std::chrono::milliseconds(30);

// Waits until the descriptor is readable; false after the time limit.
bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  // A hangup or an error counts as readable too, so a recv that follows returns at once and
  // reports it.
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

static std::size_t TestHash(int index) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  return std::hash<std::string>{}(name + "#" + std::to_string(index));
}

std::uint16_t TestPort(int index) {
  return static_cast<std::uint16_t>(20000 + TestHash(index) % 20000);
}

std::string TestAddress(int index) {
  const std::size_t hash = TestHash(index);
  // 127.1.0.0 to 127.254.255.254: clear of 127.0.0.1 and of the lab's 127.0.0.x addresses.
  const int a = 1 + static_cast<int>(hash % 254);
  // Each part takes what the one before left of the hash: 1000000 gives a = 3 and leaves 3937, so
  // b = 97, which leaves 15, so c = 16: 127.3.97.16.
  const int b = static_cast<int>((hash / 254) % 256);
  const int c = 1 + static_cast<int>((hash / 254 / 256) % 254);
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

int ListenOn(const std::string& address, std::uint16_t port, int backlog) {
  const std::optional<SocketAddress> sa = SocketAddressOf(address, port);
  if (!sa) return -1;
  const int fd = ::socket(sa->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, sa->get(), sa->length) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Listener::Listener(const std::string& address, std::uint16_t port) : fd_(ListenOn(address, port)) {
  EXPECT_GE(fd_, 0) << "cannot listen on " << address << ":" << port;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

bool Listener::Reached() const { return WaitReadable(fd_, std::chrono::milliseconds(0)); }

ScriptedPeer::ScriptedPeer(const std::string& address, std::uint16_t port)
    : listener_(ListenOn(address, port)) {
  if (listener_ < 0) {
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  // A constructor that throws gets no destructor call, so the listener is closed by hand here.
  if (::pipe2(collect_, O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  // Port 0 lets the system choose, so the port is read back from the bound socket.
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
  // The port stands at the same place in both families' socket addresses.
  port_ = ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
}

ScriptedPeer::~ScriptedPeer() {
  // The thread still uses these descriptors, and destroying a joinable std::thread ends the
  // program, so it is joined first.
  if (thread_.joinable()) Received();
  ::close(collect_[0]);
  ::close(collect_[1]);
  ::close(listener_);
}

ScriptedPeer& ScriptedPeer::Send(std::string bytes) {
  steps_.push_back([this, bytes] {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Without MSG_NOSIGNAL a client that has gone would raise SIGPIPE and kill the test process;
      // with it the step just ends.
      const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  return *this;
}

ScriptedPeer& ScriptedPeer::SendBlocks(std::vector<std::string> blocks) {
  for (auto& block : blocks) {
    Send(std::move(block));
    Stall(kBlockPause);
  }
  return *this;
}

ScriptedPeer& ScriptedPeer::ExpectLine() {
  steps_.push_back([this] { ReadLine(); });
  return *this;
}

ScriptedPeer& ScriptedPeer::ExpectLinesUntil(std::string line) {
  steps_.push_back([this, line] {
    for (;;) {
      // The record's length marks where this line starts. Nothing added means the client closed or
      // stayed silent for kReadLimit.
      const std::size_t start = received_.size();
      ReadLine();
      if (received_.size() == start) return;  // the client closed
      std::string got = received_.substr(start);
      while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
      if (got == line) return;
    }
  });
  return *this;
}

ScriptedPeer& ScriptedPeer::Stall(std::chrono::milliseconds time) {
  steps_.push_back([time] { std::this_thread::sleep_for(time); });
  return *this;
}

ScriptedPeer& ScriptedPeer::Close() {
  steps_.push_back([this] { DrainAndClose(); });
  return *this;
}

ScriptedPeer& ScriptedPeer::Reset() {
  steps_.push_back([this] {
    const linger hard{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(socket_);
    // Tells Serve() the connection is gone: it runs no later step and does not close it again.
    socket_ = -1;
  });
  return *this;
}

ScriptedPeer& ScriptedPeer::Do(std::function<void(int)> step) {
  steps_.push_back([this, step] { step(socket_); });
  return *this;
}

void ScriptedPeer::Start() {
  thread_ = std::thread([this] { Serve(); });
}

std::string ScriptedPeer::Received() {
  if (thread_.joinable()) {
    // Wakes WaitForClient() from its endless poll; without it the join would hang when no client
    // ever came. The byte is never read out.
    const char collecting = 1;
    [[maybe_unused]] const ssize_t n = ::write(collect_[1], &collecting, 1);
    thread_.join();
  }
  return received_;
}

bool ScriptedPeer::WaitForClient() {
  // However long the test takes to get its client going (a large file to write, a loaded
  // machine), the connection is waited for until the test collects; then briefly.
  pollfd entries[2] = {{listener_, POLLIN, 0}, {collect_[0], POLLIN, 0}};
  while (::poll(entries, 2, -1) < 0)
    if (errno != EINTR) return false;
  return (entries[0].revents & POLLIN) != 0 || WaitReadable(listener_, kAcceptLimit);
}

void ScriptedPeer::Serve() {
  if (!WaitForClient()) return;
  socket_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (socket_ < 0) return;
  connected_ = true;
  const int on = 1;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (auto& step : steps_) {
    if (socket_ < 0) break;
    step();
  }
  if (socket_ >= 0) DrainAndClose();
}

void ScriptedPeer::ReadLine() {
  // One byte at a time, so what follows the LF stays in the socket for the next step. The time
  // limit applies to each byte, not to the line.
  char byte;
  while (socket_ >= 0 && WaitReadable(socket_, kReadLimit)) {
    if (::recv(socket_, &byte, 1, 0) != 1) return;
    received_ += byte;
    if (byte == '\n') return;
  }
}

void ScriptedPeer::DrainAndClose() {
  ::shutdown(socket_, SHUT_WR);
  // Closing with unread input would make the system send a reset, which can cost the client data
  // it has not read yet.
  char block[4096];
  while (WaitReadable(socket_, kReadLimit)) {
    const ssize_t n = ::recv(socket_, block, sizeof block, 0);
    if (n <= 0) break;
    received_.append(block, static_cast<std::size_t>(n));
  }
  ::close(socket_);
  socket_ = -1;
}

bool InPrivateNamespace() {
  // /proc/self/net/dev lists the interfaces of this process's own network namespace.
  std::ifstream devices("/proc/self/net/dev");
  std::string line;
  int interfaces = 0;
  for (int row = 0; std::getline(devices, line); ++row) {
    if (row < 2) continue;  // the two heading rows
    // In "    lo: 0" the name starts at 4 and the colon stands at 6, which leaves "lo". An
    // unreadable file gives no rows, so the answer is false.
    const std::size_t colon = line.find(':');
    const std::size_t start = line.find_first_not_of(' ');
    if (colon == std::string::npos || line.substr(start, colon - start) != "lo") return false;
    ++interfaces;
  }
  return interfaces == 1;
}

int OpenDescriptorCount() {
  // With 0, 1 and 2 open, opendir adds a fourth entry, and 3 is returned; 0 when the directory
  // cannot be opened.
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    --count;  // the directory's own descriptor
  }
  return count;
}

}  // namespace telwire::test
