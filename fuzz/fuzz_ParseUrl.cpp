// URLs from anywhere: what the parser accepts holds no line break or NUL in any component, a
// name of at most 253 characters, and comes back the same when written out and read again; a
// reference resolved against a fixed base holds to the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telwire/Url.h"

namespace {

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

void Check(const telwire::Url& url) {
  for (const std::string* part :
       {&url.scheme, &url.user, &url.password, &url.host, &url.path, &url.query, &url.fragment}) {
    if (HoldsLineBreakOrNul(*part)) std::abort();
  }
  if (url.host.empty() || url.host.size() > 254) std::abort();
  if (url.port && *url.port == 0) std::abort();
  telwire::Url again;
  if (!telwire::ParseUrl(telwire::UrlText(url), again)) std::abort();
  if (again.scheme != url.scheme || again.user != url.user || again.password != url.password ||
      again.host != url.host || again.hostKind != url.hostKind || again.port != url.port ||
      again.path != url.path || again.query != url.query || again.fragment != url.fragment)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  telwire::Url url;
  if (telwire::ParseUrl(text, url)) Check(url);
  static const telwire::Url base = [] {
    telwire::Url parsed;
    telwire::ParseUrl("http://u:p@a:8080/b/c/d;p?q", parsed);
    return parsed;
  }();
  telwire::Url target;
  if (telwire::ResolveReference(base, text, target)) Check(target);
  return 0;
}
