// Netscape cookie files of any content: what the reader takes is written out again as a file
// that reads back to the same, and no cookie it took puts a line break in a Cookie field.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telwire/CookieJar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto now = telwire::CookieJar::Clock::time_point(std::chrono::seconds(1767225600));
  telwire::CookieJar jar;
  std::size_t count = 0;
  if (!jar.ReadNetscape(input, count, now)) return 0;
  const std::string text = jar.NetscapeText(now);
  telwire::CookieJar back;
  std::size_t again = 0;
  if (!back.ReadNetscape(text, again, now) || back.NetscapeText(now) != text) std::abort();
  for (const telwire::Cookie& cookie : jar.Cookies(now)) {
    telwire::Url url;
    if (!telwire::ParseUrl("https://" + cookie.domain + cookie.path, url)) continue;
    const std::string field = jar.CookieFieldFor(url, now);
    if (field.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
  }
  return 0;
}
