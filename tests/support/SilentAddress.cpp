/*
 * Makes a listener whose one queue place is already taken by a connection from the object itself,
 * held until destruction.
 */
#include "SilentAddress.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ScriptedPeer.h"
#include "SocketAddress.h"

namespace telwire::test {

SilentAddress::SilentAddress(const std::string& address, std::uint16_t port)
    : listener_(ListenOn(address, port, 0)) {
  const auto sa = SocketAddressOf(address, port);
  filler_ = ::socket(sa->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Must succeed, or the queue place stays free.
  EXPECT_EQ(::connect(filler_, sa->get(), sa->length), 0);
}

SilentAddress::~SilentAddress() {
  ::close(filler_);
  ::close(listener_);
}

}  // namespace telwire::test
