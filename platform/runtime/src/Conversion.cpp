#include "telwire/Conversion.h"

#include <charconv>

#include "telwire/AsciiText.h"
#include "telwire/Exception.h"

namespace telwire {
namespace {

[[noreturn]] void RaiseNotAnInteger(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid integer value");
}

int DigitValue(char c, int base) {
  const int value = HexDigitValue(c);
  return value < base ? value : -1;
}

// Length of a hexadecimal prefix at i ("$", "x", "0x", either case), or 0 for decimal.
std::size_t HexPrefixLength(const std::string& text, std::size_t i) {
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) return 1;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) return 2;
  return 0;
}

}  // namespace

std::int32_t StrToInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t prefix = HexPrefixLength(text, i);
  const int base = prefix ? 16 : 10;
  i += prefix;
  if (i == text.size()) RaiseNotAnInteger(text);

  // Decimal values must fit the signed 32-bit range; hexadecimal ones may use all 32 bits
  // (so "$FFFFFFFF" is -1), as a hexadecimal literal names a bit pattern.
  const std::int64_t limit = base == 10 ? (negative ? 2147483648LL : 2147483647LL) : 0xFFFFFFFFLL;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) RaiseNotAnInteger(text);
    value = value * base + digit;
    if (value > limit) RaiseNotAnInteger(text);
  }
  if (base == 16) {
    const auto bits = static_cast<std::uint32_t>(value);
    const auto pattern = static_cast<std::int32_t>(bits);
    return negative ? static_cast<std::int32_t>(0u - bits) : pattern;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::string IntToStr(std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

}  // namespace telwire
