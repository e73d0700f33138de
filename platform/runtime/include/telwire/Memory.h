#pragma once
// Blocks of memory from the runtime, for buffers that hold a whole local file.

#include <cstdint>
#include <memory>

#include "telwire/Export.h"

namespace telwire {

/// Gives a block back to the runtime.
struct TELWIRE_API FreeMem {
  void operator()(char* block) const;
};

/// A block of memory with one owner; released when the owner goes.
using MemoryBlock = std::unique_ptr<char[], FreeMem>;

/// A block of exactly size bytes, not cleared; none (nullptr) for size 0. Raises EOutOfMemory
/// "Out of memory" when the block cannot be had or the size is negative.
TELWIRE_API MemoryBlock GetMem(std::int64_t size);

}  // namespace telwire
