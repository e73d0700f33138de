/*
 * Builds both texts line by line in one loop.
 */
#include "PageOfLines.h"

namespace telwire::test {

PageOfLines PageOfLinesOf(std::size_t size) {
  PageOfLines lines;
  for (int i = 0; lines.page.size() < size; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(i % 97, 'a' + i % 26);
    lines.page += line + (i % 2 ? "\r\n" : "\n");
    lines.joined += line;
  }
  return lines;
}

}  // namespace telwire::test
