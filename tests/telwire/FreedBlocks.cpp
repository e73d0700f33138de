/*
 * Replaces the global operator new and delete so that, during a watch, a sized delete searches its
 * block for the watched text before freeing it. The state is atomic, as blocks may be freed on
 * several threads.
 */
#include "FreedBlocks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<const char*> watched{nullptr};
std::atomic<std::size_t> watchedLength{0};
std::atomic<int> holding{0};

bool Holds(const void* block, std::size_t size, const char* text, std::size_t length) {
  const char* bytes = static_cast<const char*>(block);
  for (std::size_t at = 0; at + length <= size; ++at)
    if (std::memcmp(bytes + at, text, length) == 0) return true;
  return false;
}

}  // namespace

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like a failure here.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t size) noexcept {
  const char* text = watched.load();
  if (block != nullptr && text != nullptr && Holds(block, size, text, watchedLength.load()))
    ++holding;
  std::free(block);
}

namespace telwire::test {

void WatchFreedBlocks(std::string_view text) {
  // The pointer goes last because it switches the search on: count and length must already be set.
  holding = 0;
  watchedLength = text.size();
  watched = text.data();
}

int FreedBlocksHolding() {
  watched = nullptr;
  return holding.load();
}

}  // namespace telwire::test
