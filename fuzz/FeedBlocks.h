#pragma once
// Feeds fuzz input to the text channel as received blocks, through the platform seam: the
// first byte of each block gives its length (1 to 256), the bytes after it are the block.

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "PlatformCalls.h"
#include "telwire/telwire.h"

namespace telwire::fuzz {

/// The input cut into blocks as described above.
inline std::vector<std::string> CutBlocks(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < size;) {
    const std::size_t length = static_cast<std::size_t>(data[i++]) + 1;
    const std::size_t take = std::min(length, size - i);
    blocks.emplace_back(reinterpret_cast<const char*>(data + i), take);
    i += take;
  }
  return blocks;
}

/// A stand-in socket whose receives deliver the blocks in turn (at most what is asked of each)
/// and then the peer's close; sends are swallowed. One at a time. With second blocks, the
/// first socket that receives takes the blocks and any other (an FTP data connection) the
/// second ones, each stream ending in its own close.
class FeedBlocks {
 public:
  explicit FeedBlocks(std::vector<std::string> blocks, std::vector<std::string> second = {})
      : first_{std::move(blocks)}, second_{std::move(second)} {
    current_ = this;
    socket_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    AdoptSocket(socket_);
    saved_ = Platform();
    Platform().recv = &Receive;
    Platform().send = &Swallow;
  }
  ~FeedBlocks() {
    Platform() = saved_;
    current_ = nullptr;
    closesocket(socket_);
  }
  int socket() const { return socket_; }

 private:
  // One stream of blocks and how far it was received.
  struct Stream {
    std::vector<std::string> blocks;
    std::size_t next = 0;
    std::size_t offset = 0;
  };

  static ssize_t Receive(int socket, void* buffer, std::size_t length, int) {
    FeedBlocks& self = *current_;
    if (self.firstSocket_ < 0) self.firstSocket_ = socket;
    Stream& stream = socket == self.firstSocket_ ? self.first_ : self.second_;
    if (stream.next >= stream.blocks.size()) return 0;
    std::string& block = stream.blocks[stream.next];
    const std::size_t n = std::min(length, block.size() - stream.offset);
    std::copy_n(block.data() + stream.offset, n, static_cast<char*>(buffer));
    stream.offset += n;
    if (stream.offset == block.size()) {
      ++stream.next;
      stream.offset = 0;
    }
    return static_cast<ssize_t>(n);
  }
  static ssize_t Swallow(int, const void*, std::size_t length, int) {
    return static_cast<ssize_t>(length);
  }

  static inline FeedBlocks* current_ = nullptr;
  Stream first_;
  Stream second_;
  int firstSocket_ = -1;
  int socket_ = -1;
  PlatformCalls saved_{};
};

/// A client's connects, made through the seam while it lives: each socket is /dev/null, each
/// connect succeeds at once and its peer is 127.0.0.1, so that the feed's receives are the
/// server's bytes and no network is touched.
class ConnectsToFeed {
 public:
  ConnectsToFeed() : saved_(Platform()) {
    Platform().socket = [](int, int, int) { return ::open("/dev/null", O_RDWR | O_CLOEXEC); };
    Platform().connect = [](int, const sockaddr*, socklen_t) { return 0; };
    Platform().getpeername = [](int, sockaddr* address, socklen_t* length) {
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      *length = std::min<socklen_t>(*length, sizeof peer);
      std::copy_n(reinterpret_cast<const char*>(&peer), *length, reinterpret_cast<char*>(address));
      return 0;
    };
  }
  ~ConnectsToFeed() { Platform() = saved_; }
  ConnectsToFeed(const ConnectsToFeed&) = delete;
  ConnectsToFeed& operator=(const ConnectsToFeed&) = delete;

 private:
  PlatformCalls saved_;
};

}  // namespace telwire::fuzz
