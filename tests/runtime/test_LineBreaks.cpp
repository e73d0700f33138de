/*
 * Compares whole texts after AdjustLineBreaks: a CR directly before an LF forms one break with it,
 * so \r\r\n\n holds three breaks, while \n\r holds two.
 */
#include <gtest/gtest.h>

#include "telwire/LineBreaks.h"

namespace telwire {
namespace {

TEST(AdjustLineBreaks, MakesEveryLineEndFormOneCrLf) {
  const struct {
    std::string text, adjusted;
  } cases[] = {
      {"", ""},
      {"no break", "no break"},
      {"a\r\nb", "a\r\nb"},
      {"a\nb\rc", "a\r\nb\r\nc"},
      {"\n\r", "\r\n\r\n"},
      {"\r\r\n\n", "\r\n\r\n\r\n"},
      {"end\r", "end\r\n"},
      {std::string("\0\r\0", 3), std::string("\0\r\n\0", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(AdjustLineBreaks(c.text), c.adjusted) << c.text;
}

}  // namespace
}  // namespace telwire
