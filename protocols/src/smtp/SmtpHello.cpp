/*
 * Sends the client's EHLO or HELO and reads the extension lines that EHLO brings back. SayEhlo
 * fills the lines, which Offers and ExtensionKeyword then split by the same helper, so both see
 * keywords alike.
 */
#include "smtp/SmtpHello.h"

#include <algorithm>

#include "telwire/AsciiText.h"

namespace telwire::smtp {
namespace {

// The words of an extension line after its "250-" or "250 ", in upper case.
std::vector<std::string> ExtensionWords(const std::string& line) {
  constexpr std::size_t kCodeAndMark = 4;
  std::vector<std::string> words;
  // A line with nothing after its code and mark, such as "250" or "250 ", gives no words.
  if (line.size() <= kCodeAndMark) return words;
  const std::string extension = UpperCased(line.substr(kCodeAndMark));
  for (std::size_t at = 0; at <= extension.size();) {
    // Without a further blank the word runs to the end, and at then passes the size, which ends
    // the loop. Blanks in a row give no empty words.
    const std::size_t blank = std::min(extension.find(' ', at), extension.size());
    if (blank > at) words.push_back(extension.substr(at, blank - at));
    at = blank + 1;
  }
  return words;
}

}  // namespace

Outcome SayEhlo(CommandDialogue& server, const std::string& domain,
                std::vector<std::string>& lines) {
  SendLine(server, "EHLO " + domain);
  return ExpectReplyLines(server, kPositiveCompletion, "EHLO", lines);
}

Outcome SayHelo(CommandDialogue& server, const std::string& domain) {
  return Command(server, "HELO " + domain, kPositiveCompletion, "HELO");
}

Outcome SayHello(CommandDialogue& server, const std::string& domain, bool needLines,
                 std::vector<std::string>& lines) {
  Outcome hello = SayEhlo(server, domain, lines);
  // Only a refusal leads to HELO; any other failure is returned as it is.
  if (hello.kind != OutcomeKind::RefusedByServer || needLines) return hello;
  return SayHelo(server, domain);
}

bool Offers(const std::vector<std::string>& lines, const std::string& keyword,
            const std::string& parameter) {
  const std::string wanted = UpperCased(keyword), wantedParameter = UpperCased(parameter);
  for (std::size_t line = 1; line < lines.size(); ++line) {
    const std::vector<std::string> words = ExtensionWords(lines[line]);
    if (words.empty() || words[0] != wanted) continue;
    if (parameter.empty()) return true;
    // Without a match the search goes on, since a later line may name the same keyword again.
    if (std::find(words.begin() + 1, words.end(), wantedParameter) != words.end()) return true;
  }
  return false;
}

std::string ExtensionKeyword(const std::string& line) {
  std::vector<std::string> words = ExtensionWords(line);
  return words.empty() ? std::string() : std::move(words[0]);
}

}  // namespace telwire::smtp
