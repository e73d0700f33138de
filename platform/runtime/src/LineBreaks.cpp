/*
 * Copies the text run by run, putting CR LF in place of each line end found.
 */
#include "telwire/LineBreaks.h"

namespace telwire {

std::string AdjustLineBreaks(const std::string& text) {
  std::string adjusted;
  adjusted.reserve(text.size() + text.size() / 16);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    adjusted.append(text, start, end - start).append("\r\n");
    // CR LF is one end but LF CR is two: "a\n\rb" becomes "a\r\n\r\nb".
    const bool pair = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    start = end + (pair ? 2 : 1);
  }
  return adjusted.append(text, start, std::string::npos);
}

}  // namespace telwire
