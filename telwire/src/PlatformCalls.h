#pragma once
// The seam between the socket layer and the platform's data calls. Tests and fuzzers replace
// the calls to feed the text channel chosen blocks, or to make a call fail, without a network.
// Not installed: it is no part of the public interface.

#include <sys/types.h>

#include <cstddef>

namespace telwire {

struct PlatformCalls {
  ssize_t (*recv)(int socket, void* buffer, std::size_t length, int flags);
  ssize_t (*send)(int socket, const void* data, std::size_t length, int flags);
};

/// The calls in use; every receive and send of the layer goes through them.
PlatformCalls& Platform();

/// Enters a descriptor in the layer's table of open sockets, as if the layer had made it,
/// so that a stand-in descriptor can be attached to a text channel.
void AdoptSocket(int socket);

}  // namespace telwire
