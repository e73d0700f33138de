#pragma once
// The character tests and case folds of protocol and program text, which is ASCII wherever a
// rule reads it (codes, commands, header names, URL parts, option names), and the refusal of a
// line break in a text bound for a command or header line. The folds never follow the locale:
// a byte above 127 stays as it is.

#include <string>
#include <string_view>

#include "telwire/Export.h"

namespace telwire {

inline constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr bool IsLetterOrDigit(char c) { return IsLetter(c) || IsDigit(c); }
/// The value of a hexadecimal digit of either case, -1 for any other character.
inline constexpr int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }
inline constexpr char LowerCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline constexpr char UpperCase(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
TELWIRE_API std::string LowerCased(std::string_view text);
TELWIRE_API std::string UpperCased(std::string_view text);
/// Equal but for the case of ASCII letters, as HTTP compares names and tokens.
TELWIRE_API bool EqualNoCase(std::string_view a, std::string_view b);
TELWIRE_API bool StartsWithNoCase(std::string_view text, std::string_view prefix);

/// True when a text that is to go into a command or header line holds CR or LF, which would
/// let it add lines of its own, or NUL, which would end it early for a server that reads C
/// strings.
TELWIRE_API bool HoldsLineBreak(std::string_view text);
/// What such a text holds first, "a line break" or "a NUL"; empty when it holds neither.
TELWIRE_API std::string_view LineBreakHeld(std::string_view text);
/// Why such a text is refused, naming the field: "The sender holds a line break", "... holds a
/// NUL"; empty when it holds neither.
TELWIRE_API std::string LineBreakRefusal(std::string_view text, std::string_view field);

}  // namespace telwire
