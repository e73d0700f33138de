#include <gtest/gtest.h>

#include <string>

#include "telwire/AsciiText.h"

namespace telwire {
namespace {

// The folds read protocol text: a byte above 127 (Latin-1 "Ä", a UTF-8 lead byte) is never a
// letter, whatever the locale, and the characters around the letters stay as they are.
TEST(AsciiText, FoldsOnlyAsciiLetters) {
  const std::string text = std::string("@AZaz[`{\xC4\xE4\xFF", 11) + "09";
  EXPECT_EQ(LowerCased(text), std::string("@azaz[`{\xC4\xE4\xFF", 11) + "09");
  EXPECT_EQ(UpperCased(text), std::string("@AZAZ[`{\xC4\xE4\xFF", 11) + "09");
  EXPECT_TRUE(EqualNoCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualNoCase("\xC4", "\xE4"));
  EXPECT_FALSE(EqualNoCase("Host", "Hos"));
  EXPECT_TRUE(StartsWithNoCase("Return-Path: <a@b>", "return-path:"));
  EXPECT_FALSE(StartsWithNoCase("Return", "Return-Path:"));
}

TEST(AsciiText, ReadsDigitsOfEachBase) {
  const struct {
    char c;
    bool digit;
    int hex;
  } cases[] = {{'0', true, 0},   {'9', true, 9},   {'a', false, 10}, {'F', false, 15},
               {'f', false, 15}, {'g', false, -1}, {'G', false, -1}, {'/', false, -1},
               {':', false, -1}, {'@', false, -1}, {'`', false, -1}, {'\xB2', false, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(IsDigit(c.c), c.digit);
    EXPECT_EQ(HexDigitValue(c.c), c.hex);
    EXPECT_EQ(IsLetterOrDigit(c.c),
              c.digit || (c.c >= 'a' && c.c <= 'z') || (c.c >= 'A' && c.c <= 'Z'));
  }
}

// The first of CR, LF or NUL names the refusal: a header value cut at a NUL says so, not "line
// break".
TEST(AsciiText, RefusesCrLfAndNulNamingTheField) {
  const struct {
    std::string text;
    std::string held;
  } cases[] = {
      {"a@b.example", ""},
      {"a@b\r\nRCPT TO:<c@d>", "a line break"},
      {"a\nb", "a line break"},
      {"a\rb", "a line break"},
      {std::string("a\0b", 3), "a NUL"},
      {std::string("a\0b\n", 4), "a NUL"},
      {std::string("a\nb\0", 4), "a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LineBreakHeld(c.text), c.held);
    EXPECT_EQ(HoldsLineBreak(c.text), !c.held.empty());
    EXPECT_EQ(LineBreakRefusal(c.text, "sender"),
              c.held.empty() ? "" : "The sender holds " + c.held);
  }
}

}  // namespace
}  // namespace telwire
