/*
 * Splits texts into lines and joins them again. Splitting takes CR LF, a lone CR or a lone LF as
 * one break, while joining ends every line with CR LF, so a round trip evens out the breaks.
 */
#include "telwire/widgets/Strings.h"

namespace telwire {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A break ends a line and opens none: "a\r\nb\n" gives "a" and "b", with no empty third line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string TStrings::Text() const {
  std::string text;
  for (int i = 0; i < Count(); ++i) text += Get(i) + "\r\n";
  return text;
}

void TStrings::SetText(const std::string& text) {
  Clear();
  for (const std::string& line : SplitLines(text)) Add(line);
}

std::string TStringList::Get(int index) const {
  if (index < 0 || index >= Count()) return {};
  return lines_[static_cast<std::size_t>(index)];
}

}  // namespace telwire
