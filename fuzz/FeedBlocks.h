#pragma once
// Feeds fuzz input to the text channel as received blocks, through the platform seam: the
// first byte of each block gives its length (1 to 256), the bytes after it are the block.

#include <fcntl.h>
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
/// and then the peer's close; sends are swallowed. One at a time.
class FeedBlocks {
 public:
  explicit FeedBlocks(std::vector<std::string> blocks) : blocks_(std::move(blocks)) {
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
  static ssize_t Receive(int, void* buffer, std::size_t length, int) {
    FeedBlocks& self = *current_;
    if (self.next_ >= self.blocks_.size()) return 0;
    std::string& block = self.blocks_[self.next_];
    const std::size_t n = std::min(length, block.size() - self.offset_);
    std::copy_n(block.data() + self.offset_, n, static_cast<char*>(buffer));
    self.offset_ += n;
    if (self.offset_ == block.size()) {
      ++self.next_;
      self.offset_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
  static ssize_t Swallow(int, const void*, std::size_t length, int) {
    return static_cast<ssize_t>(length);
  }

  static inline FeedBlocks* current_ = nullptr;
  std::vector<std::string> blocks_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  int socket_ = -1;
  PlatformCalls saved_{};
};

}  // namespace telwire::fuzz
