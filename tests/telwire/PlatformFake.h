#pragma once
// Stand-ins for the socket layer's platform calls, installed for one test through the seam:
// a socket that is only a number, receives and sends that fail or take what a test says, and a
// clock that moves only when a fake wait says so.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "PlatformCalls.h"
#include "telwire/telwire.h"

namespace telwire::test {

/// Installs the fakes' clock and a stand-in socket; every replaced call is put back at the end.
class PlatformFake {
 public:
  PlatformFake() : saved_(Platform()) {
    current_ = this;
    socket_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    AdoptSocket(socket_);
    Platform().now = [] { return current_->now; };
  }
  ~PlatformFake() {
    closesocket(socket_);
    Platform() = saved_;
    SocketTimeLimits() = TimeLimits{};
    current_ = nullptr;
  }
  PlatformFake(const PlatformFake&) = delete;
  PlatformFake& operator=(const PlatformFake&) = delete;

  /// The stand-in socket: a descriptor the layer takes for a connected socket.
  int socket() const { return socket_; }
  /// The fake in use, for the calls a test installs.
  static PlatformFake& Current() { return *current_; }

  std::chrono::steady_clock::time_point now{};  ///< the time the layer sees
  std::vector<int> pollTimeouts;                ///< the timeout of every poll, in order
  std::string sent;                             ///< every byte a fake send took

 private:
  static inline PlatformFake* current_ = nullptr;
  PlatformCalls saved_;
  int socket_ = -1;
};

}  // namespace telwire::test
