// The SASL mechanisms of a CAPA response: the input's lines make the capabilities, its first
// byte picks the mechanism to ask for; the answer must be that of a plain word-by-word reading.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "telwire/MailboxReading.h"

namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  return text;
}

// The same question by another road: the words of each line, split at blanks alone.
bool Expected(const std::vector<std::string>& lines, const std::string& mechanism) {
  for (const std::string& line : lines) {
    std::string text = Upper(line);
    for (char& c : text)
      if (c != ' ' && (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')) c = '\x01';
    std::istringstream words(text);
    std::string word;
    if (!(words >> word) || word != "SASL") continue;
    while (words >> word)
      if (word == mechanism) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kAsked[] = {"PLAIN", "LOGIN", "X"};
  const std::string asked = kAsked[data[0] % 3];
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
  if (telwire::CapaOffersSasl(lines, asked) != Expected(lines, asked)) std::abort();
  return 0;
}
