#pragma once
// The one way this system calls the platform again when a signal interrupts a call that takes
// no time of its own (a call that waits is resumed against its deadline instead).

#include <cerrno>

namespace telwire {

/// Makes the call until it gives anything but -1 with errno EINTR. Never for close: Linux has
/// released the descriptor even when close reports EINTR.
template <class Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace telwire
