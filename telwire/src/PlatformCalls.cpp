#include "PlatformCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "SocketLayer.h"

namespace telwire {

const PlatformCalls& RealPlatform() {
  static const PlatformCalls calls{
      ::recv,
      ::send,
      ::poll,
      ::socket,
      ::connect,
      ::bind,
      ::shutdown,
      ::close,
      [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
      [](int fd, int* count) { return ::ioctl(fd, FIONREAD, count); },
      ::getsockopt,
      ::setsockopt,
      ::getpeername,
      ::recvfrom,
      ::sendto,
      ::getaddrinfo,
      ::freeaddrinfo,
      ::gethostname,
      [] { return Clock::now(); },
      ::listen,
      ::accept4,
      ::getsockname,
  };
  return calls;
}

PlatformCalls& Platform() {
  // A copy, so replacing an entry leaves RealPlatform's table intact.
  static PlatformCalls calls = RealPlatform();
  return calls;
}

Clock::time_point Now() { return Platform().now(); }

int PollUntil(pollfd* entries, nfds_t count, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: with 0.4 ms left poll gets 1, where truncation to 0 would report the time-out
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now()).count();
    // A passed deadline gives 0, one check without waiting; a negative timeout would wait without
    // end.
    const int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    const int result = Platform().poll(entries, count, timeout);
    if (result >= 0) return result;
    if (errno != EINTR) return -1;
    if (Now() >= deadline) return 0;
  }
}

Waited WaitFor(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  const int result = PollUntil(&entry, 1, deadline);
  // POLLERR and POLLHUP count as Ready too, so the caller's next call on the descriptor meets the
  // condition itself.
  if (result > 0) return (entry.revents & POLLNVAL) != 0 ? Waited::Failed : Waited::Ready;
  return result == 0 ? Waited::TimedOut : Waited::Failed;
}

// Reads errno, so ask before another call can overwrite it.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace telwire
