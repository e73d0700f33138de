#pragma once
// The file the transfer benchmarks move: every byte value, in no pattern a compressor or a
// text-mode rewrite would shorten.

#include <cstddef>
#include <string>

namespace telwire::bench {

inline std::string TransferContent(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 12));
  return bytes;
}

}  // namespace telwire::bench
