#pragma once
// A connect that finds no route, through the socket layer's platform seam.

#include "PlatformCalls.h"

namespace telwire::test {

/// While it lives, every connect fails as when no route leads to the address (ENETUNREACH);
/// the platform calls it found are restored when it goes.
class NoRoute {
 public:
  NoRoute();
  ~NoRoute();
  NoRoute(const NoRoute&) = delete;
  NoRoute& operator=(const NoRoute&) = delete;

 private:
  PlatformCalls saved_;
};

}  // namespace telwire::test
