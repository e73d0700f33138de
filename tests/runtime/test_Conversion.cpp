/*
 * Runs StrToInt over tables of accepted and refused texts and IntToStr over fixed values; a text
 * is either read whole or refused with an EConvertError that quotes it.
 */
#include <gtest/gtest.h>

#include "telwire/Conversion.h"
#include "telwire/Exception.h"

namespace telwire {
namespace {

struct Valid {
  const char* text;
  std::int32_t value;
};

TEST(StrToInt, AcceptsBlanksSignsDecimalAndHexForms) {
  // Hex digits fill the 32 bits as a pattern while decimals keep to the signed range: $FFFFFFFF is
  // -1, but 2147483648 is refused in the next test. The sign stands before the prefix, so -$10 is
  // -16.
  const Valid cases[] = {
      {"0", 0},
      {"42", 42},
      {"  42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$1A", 26},
      {"$ff", 255},
      {"x10", 16},
      {"X10", 16},
      {"0x10", 16},
      {"0XfF", 255},
      {"-$10", -16},
      {"  -0x1", -1},
      {"$FFFFFFFF", -1},
      {"$7FFFFFFF", INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToInt(c.text), c.value) << "text: " << c.text;
}

TEST(StrToInt, RefusesWithTheWholeTextInTheMessage) {
  // The explicit length keeps the NUL in the text; from the literal alone the string would end at
  // "1", which is a valid number. Blanks may lead, but one after the digits or between sign and
  // digits is refused.
  const std::string cases[] = {std::string("1\0", 2),
                               std::string("\x01\0", 2),
                               "",
                               " ",
                               "+",
                               "-",
                               "$",
                               "0x",
                               "12 ",
                               "1 2",
                               "1a",
                               "abc",
                               "2147483648",
                               "-2147483649",
                               "$100000000",
                               "99999999999999999999",
                               "--1",
                               " + 1",
                               "\t1"};
  for (const std::string& text : cases) {
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted: '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + text + "' is not a valid integer value");
    }
  }
}

TEST(IntToStr, IsPlainDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(1234), "1234");
  EXPECT_EQ(IntToStr(-56), "-56");
  // The magnitude 2147483648 does not fit in an int32, so this value cannot simply be negated
  // before its digits are taken.
  EXPECT_EQ(IntToStr(INT32_MIN), "-2147483648");
}

}  // namespace
}  // namespace telwire
