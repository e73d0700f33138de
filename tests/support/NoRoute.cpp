/*
 * Replaces one entry of the shared platform calls, so nested instances must end in reverse order.
 */
#include "NoRoute.h"

#include <cerrno>

namespace telwire::test {

NoRoute::NoRoute() : saved_(Platform()) {
  Platform().connect = [](int, const sockaddr*, socklen_t) {
    errno = ENETUNREACH;
    return -1;
  };
}

NoRoute::~NoRoute() { Platform() = saved_; }

}  // namespace telwire::test
