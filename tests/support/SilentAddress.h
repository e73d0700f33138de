#pragma once
// A listening address that never completes a connect, for the tests of connect time limits.

#include <cstdint>
#include <string>

namespace telwire::test {

/// Listens on the address with one queue place and takes that place itself, so the system
/// drops every further SYN, as an address that is down or filtered does. Closed when it goes.
class SilentAddress {
 public:
  SilentAddress(const std::string& address, std::uint16_t port);
  ~SilentAddress();
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;

 private:
  int listener_;
  int filler_ = -1;
};

}  // namespace telwire::test
