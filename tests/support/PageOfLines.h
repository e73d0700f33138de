#pragma once
// A large page of numbered lines of many lengths, ended alternately by CR LF and by LF, for
// seeing that an HTTP client brings a body whole.

#include <cstddef>
#include <string>

namespace telwire::test {

struct PageOfLines {
  std::string page;    // the lines with their line ends, as the server sends them
  std::string joined;  // the same lines without their line ends
};

/// Lines until the page holds at least the size in bytes.
PageOfLines PageOfLinesOf(std::size_t size);

}  // namespace telwire::test
