// WWW-Authenticate values from any server: every challenge read has a scheme that is a token
// and names in lower case, and a Digest answer to any of them is empty or one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telwire/HttpAuthentication.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const telwire::HttpLogin login{"user", "password"};
  for (const telwire::HttpChallenge& challenge : telwire::ParseChallenges(value)) {
    if (challenge.scheme.empty() || challenge.scheme.find_first_of(" \t,=\"") != std::string::npos)
      std::abort();
    for (const auto& [name, parameter] : challenge.parameters)
      if (name.empty() || name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
        std::abort();
    const std::string answer =
        telwire::DigestAuthorization(challenge, login, "GET", "/", "cnonce", "00000001");
    if (answer.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
  }
  return 0;
}
