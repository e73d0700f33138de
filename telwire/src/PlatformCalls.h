#pragma once
// The seam between the socket layer and the platform: every system call of the layer, and the
// clock its deadlines are measured on, goes through this table. Tests and fuzzers replace an
// entry to feed the text channel chosen blocks, to interrupt a call or make it fail, or to move
// time on, without a network and without waiting. Not installed: no part of the interface.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace telwire {

struct PlatformCalls {
  ssize_t (*recv)(int socket, void* buffer, std::size_t length, int flags);
  ssize_t (*send)(int socket, const void* data, std::size_t length, int flags);
  int (*poll)(pollfd* entries, nfds_t count, int timeoutMs);
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int socket, const sockaddr* address, socklen_t length);
  int (*bind)(int socket, const sockaddr* address, socklen_t length);
  int (*shutdown)(int socket, int how);
  int (*close)(int descriptor);
  /// fcntl with an integer argument (F_GETFL, F_SETFL, F_DUPFD_CLOEXEC).
  int (*fcntl)(int descriptor, int command, int argument);
  /// ioctl FIONREAD: the bytes waiting.
  int (*pendingBytes)(int socket, int* count);
  int (*getsockopt)(int socket, int level, int option, void* value, socklen_t* length);
  int (*setsockopt)(int socket, int level, int option, const void* value, socklen_t length);
  int (*getpeername)(int socket, sockaddr* address, socklen_t* length);
  ssize_t (*recvfrom)(int socket, void* buffer, std::size_t length, int flags, sockaddr* from,
                      socklen_t* fromLength);
  ssize_t (*sendto)(int socket, const void* data, std::size_t length, int flags, const sockaddr* to,
                    socklen_t toLength);
  int (*getaddrinfo)(const char* host, const char* service, const addrinfo* hints,
                     addrinfo** found);
  void (*freeaddrinfo)(addrinfo* found);
  int (*gethostname)(char* name, std::size_t length);
  std::chrono::steady_clock::time_point (*now)();
  int (*listen)(int socket, int backlog);
  int (*accept4)(int socket, sockaddr* address, socklen_t* length, int flags);
  int (*getsockname)(int socket, sockaddr* address, socklen_t* length);
};

/// The calls in use.
PlatformCalls& Platform();
/// The platform's own calls, for a replacement that passes some calls on.
const PlatformCalls& RealPlatform();

/// Enters a descriptor in the layer's table of open sockets, as if the layer had made it,
/// so that a stand-in descriptor can be attached to a text channel.
void AdoptSocket(int socket);

}  // namespace telwire
