// Set-Cookie values from any server, stored from http and https URLs: whatever the jar takes,
// the Cookie field it builds is one line of "name=value" pairs, and its cookie file reads back
// into the same cookies.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telwire/CookieJar.h"

namespace {

telwire::Url UrlOf(const char* text) {
  telwire::Url url;
  if (!telwire::ParseUrl(text, url)) std::abort();
  return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto now = telwire::CookieJar::Clock::time_point(std::chrono::seconds(1767225600));
  telwire::CookieJarLimits limits;
  limits.perDomain = 8;
  limits.total = 16;
  telwire::CookieJar jar(limits);
  // Each line a Set-Cookie value, from the two origins in turn.
  const telwire::Url from[] = {UrlOf("http://www.example.com/a/b"),
                               UrlOf("https://api.example.com/")};
  std::size_t at = 0, line = 0;
  while (at <= input.size()) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    jar.Store(from[line++ % 2], input.substr(at, end - at), now);
    at = end + 1;
  }
  for (const telwire::Url& to : from) {
    const std::string field = jar.CookieFieldFor(to, now);
    if (field.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
  }
  if (jar.Cookies(now).size() > limits.total) std::abort();
  const std::string text = jar.NetscapeText(now);
  telwire::CookieJar back(limits);
  std::size_t count = 0;
  if (!back.ReadNetscape(text, count, now) || count != jar.Cookies(now).size() ||
      back.NetscapeText(now) != text)
    std::abort();
  return 0;
}
