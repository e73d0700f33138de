// The HTTP transcript's masking of secret fields: the input makes the value of a field that
// carries a secret, sent or received, with a marker in the place of the secret; whatever the
// bytes around it, the marker never shows in the transcript's lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telwire/Transcript.h"

namespace {

constexpr const char* kSecret = "QQSECRETQQ";

// The bytes as a line of a header: no line end inside, and no Q, so that the marker is only
// where it was put.
std::string AsLine(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == 'Q' || c == 'q') c = ' ';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string around = AsLine(data + 1, size - 1);
  const std::size_t cut = around.size() / 2;
  const std::string before = around.substr(0, cut), after = around.substr(cut);
  // The secret where each field's form puts it: after the scheme, in a cookie's value.
  const std::string lines[] = {
      "Authorization:" + before + " " + kSecret + after,
      "proxy-authorization :" + before + " " + kSecret,
      "Cookie:" + before + "=" + kSecret + after,
      "Set-Cookie: " + before + "n=" + kSecret + after,
  };
  const std::string& line = lines[data[0] % 4];
  // Set-Cookie's attributes stay: the secret must be in its first pair.
  if (data[0] % 4 == 3 && before.find_first_of(";=") != std::string::npos) return 0;
  // Credentials keep their scheme, the first word of the value.
  if (data[0] % 4 < 2 && before.find_first_not_of(" \t") == std::string::npos) return 0;
  telwire::Transcript transcript(telwire::TranscriptProtocol::Http);
  transcript.Explain({telwire::TraceKind::Sent, 5, "GET / HTTP/1.1"});
  const auto kind = data[0] & 4 ? telwire::TraceKind::Received : telwire::TraceKind::Sent;
  if (kind == telwire::TraceKind::Received)
    transcript.Explain({telwire::TraceKind::Received, 5, "HTTP/1.1 200 OK"});
  for (const std::string& shown : transcript.Explain({kind, 5, line}))
    if (shown.find(kSecret) != std::string::npos) std::abort();
  return 0;
}
