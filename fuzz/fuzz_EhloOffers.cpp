// The EHLO extensions: the input's lines make a reply, its first byte picks a keyword and a
// parameter to ask for; the answer must be that of a plain word-by-word reading of the lines.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "telwire/SmtpSock.h"

namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  return text;
}

// The same question by another road: the words of each line behind its first four bytes.
bool Expected(const std::vector<std::string>& lines, const std::string& keyword,
              const std::string& parameter) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() <= 4) continue;
    std::string text = Upper(lines[i].substr(4));
    for (char& c : text)
      if (c != ' ' && (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')) c = '\x01';
    std::istringstream words(text);
    std::string word;
    if (!(words >> word) || word != keyword) continue;
    if (parameter.empty()) return true;
    while (words >> word)
      if (word == parameter) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kAsked[][2] = {
      {"STARTTLS", ""}, {"AUTH", "PLAIN"}, {"AUTH", "LOGIN"}, {"AUTH", ""}, {"8BITMIME", ""}};
  const auto& asked = kAsked[data[0] % 5];
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  lines.push_back(line);
  if (telwire::EhloOffers(lines, asked[0], asked[1]) != Expected(lines, asked[0], asked[1]))
    std::abort();
  return 0;
}
