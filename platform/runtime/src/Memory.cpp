#include "telwire/Memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>

#include "telwire/Exception.h"

namespace telwire {
namespace {

// Large blocks start on a huge-page boundary and ask for huge pages: filling a block of many
// mebibytes through 4 KiB pages spends more time in page faults than in copying the bytes.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void FreeMem::operator()(char* block) const { std::free(block); }

MemoryBlock GetMem(std::int64_t size) {
  if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max())
    throw EOutOfMemory();
  if (size == 0) return nullptr;
  const auto bytes = static_cast<std::size_t>(size);
  void* block = nullptr;
  if (bytes < kHugePage) {
    block = std::malloc(bytes);
  } else if (::posix_memalign(&block, kHugePage, bytes) == 0) {
    ::madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  } else {
    block = nullptr;
  }
  if (block == nullptr) throw EOutOfMemory();
  return MemoryBlock(static_cast<char*>(block));
}

}  // namespace telwire
