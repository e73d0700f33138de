#pragma once
// The program's own allocation functions (malloc and free underneath), which, while told to
// watch, count the freed blocks that still hold a given text. In a file of their own, so that
// the compiler sees no malloc behind operator new where a block is freed.

#include <string_view>

namespace telwire::test {

/// Counts from now the freed blocks that hold the text (which must outlive the watch).
void WatchFreedBlocks(std::string_view text);
/// Stops watching; the number of freed blocks that held it.
int FreedBlocksHolding();

}  // namespace telwire::test
