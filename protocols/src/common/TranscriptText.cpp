#include "common/TranscriptText.h"

#include <algorithm>
#include <cctype>

#include "telwire/Transcript.h"

namespace telwire::transcript {
namespace {

constexpr std::size_t kExplanationColumn = 44;

}  // namespace

std::string Verb(const std::string& line) { return UpperCased(line.substr(0, line.find(' '))); }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Format(const char* prefix, const std::string& wire, const std::string& explanation) {
  // An empty line shows as the prefix alone, with no blank behind it.
  std::string line = wire.empty() ? prefix : prefix + (" " + VisibleBytes(wire));
  if (explanation.empty()) return line;
  line.resize(std::max(line.size(), kExplanationColumn), ' ');
  return line + "  # " + explanation;
}

std::string Endpoint(const std::string& address, std::int64_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

char Code(const std::string& line) { return line.empty() ? '?' : line[0]; }

// RFC 5321 4.2.1, RFC 959 4.2.
std::string ByCode(const std::string& line, const std::string& rfc) {
  switch (Code(line)) {
    case '1': return "preliminary: the action is under way (" + rfc + ")";
    case '2': return "done (" + rfc + ")";
    case '3': return "more is needed (" + rfc + ")";
    case '4': return "refused for now, a transient failure (" + rfc + "); the client stops";
    case '5': return "refused (" + rfc + "); the client stops";
    default: return "not a reply this client understands; it stops";
  }
}

}  // namespace telwire::transcript
