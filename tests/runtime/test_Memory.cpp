/*
 * Checks GetMem at its edges: zero gives null, a positive size gives a block writable up to its
 * last byte, and a negative size raises EOutOfMemory.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "telwire/Exception.h"
#include "telwire/Memory.h"

namespace telwire {
namespace {

TEST(GetMem, GivesBlocksOfExactlyTheSizeAskedFor) {
  EXPECT_EQ(GetMem(0), nullptr);
  // The largest size is 5 * 1048576 = 5242880 bytes.
  for (const std::int64_t size : {std::int64_t{1}, std::int64_t{1025}, std::int64_t{5} << 20}) {
    const MemoryBlock block = GetMem(size);
    ASSERT_NE(block, nullptr);
    std::memset(block.get(), 0x5A, static_cast<std::size_t>(size));  // every byte is ours
    EXPECT_EQ(block[size - 1], 0x5A);
  }
}

TEST(GetMem, ANegativeSizeIsOutOfMemory) {
  try {
    GetMem(-1);
    FAIL() << "nothing raised";
  } catch (const EOutOfMemory& e) {
    EXPECT_STREQ(e.what(), "Out of memory");
  }
}

}  // namespace
}  // namespace telwire
