#include "telwire/AsciiText.h"

namespace telwire {
namespace {

constexpr std::string_view kLineBreaks("\r\n\0", 3);

}  // namespace

std::string LowerCased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerCase(c);
  return lower;
}

std::string UpperCased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperCase(c);
  return upper;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerCase(a[i]) != LowerCase(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of(kLineBreaks) != std::string_view::npos;
}

std::string_view LineBreakHeld(std::string_view text) {
  const std::size_t found = text.find_first_of(kLineBreaks);
  if (found == std::string_view::npos) return "";
  return text[found] == '\0' ? "a NUL" : "a line break";
}

std::string LineBreakRefusal(std::string_view text, std::string_view field) {
  const std::string_view held = LineBreakHeld(text);
  if (held.empty()) return "";
  return "The " + std::string(field) + " holds " + std::string(held);
}

}  // namespace telwire
