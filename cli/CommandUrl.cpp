#include "CommandUrl.h"

#include <telwire/AsciiText.h>
#include <telwire/Url.h>

#include <algorithm>

#include "Arguments.h"
#include "Failure.h"

namespace telwire::cli {
namespace {

// RFC 3986 2.1: "%" and two hex digits stand for one byte.
std::string PercentDecoded(const std::string& text, const std::string& url) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
    if (low < 0)
      throw UsageError("malformed URL \"" + WithoutPassword(url) +
                       "\": a \"%\" without two hex digits");
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (HoldsLineBreak(bytes))
    throw UsageError("malformed URL \"" + WithoutPassword(url) +
                     "\": it encodes a line break or NUL");
  return bytes;
}

std::string Names(const std::vector<Scheme>& schemes) {
  std::string names;
  for (const Scheme& s : schemes) names += (names.empty() ? "" : " or ") + s.name + "://";
  return names;
}

}  // namespace

Url ParseUrl(const std::string& text, const std::vector<Scheme>& schemes) {
  // The library's reading of the URL (RFC 3986), then the program's own rules: its schemes,
  // and no password on the command line.
  telwire::Url parsed;
  const Outcome read = telwire::ParseUrl(text, parsed);
  if (!read) {
    std::string why = read.message;
    if (why.rfind("The URL ", 0) == 0) why.erase(0, 8);
    throw UsageError("malformed URL \"" + WithoutPassword(text) + "\": " + why);
  }
  Url url;
  url.scheme = parsed.scheme;
  const auto scheme = std::find_if(schemes.begin(), schemes.end(),
                                   [&](const Scheme& s) { return s.name == url.scheme; });
  if (scheme == schemes.end())
    throw UsageError("unknown scheme \"" + url.scheme + "://\": use " + Names(schemes));
  if (parsed.hasPassword)
    throw UsageError("a password never goes on the command line: give the user alone (" +
                     url.scheme + "://user@host) and set TELWIRE_PASSWORD or type it");
  if (parsed.hasUserInfo && parsed.user.empty())
    throw UsageError("malformed URL \"" + text + "\": an empty user name before \"@\"");
  url.user = parsed.user;
  url.host = parsed.host;
  url.portGiven = parsed.port.has_value();
  url.port = parsed.port.value_or(scheme->port);
  url.path = parsed.path;
  if (parsed.hasQuery) url.path += "?" + parsed.query;  // a fragment never goes to the server
  if (!url.path.empty() && url.path[0] != '/') url.path = "/" + url.path;
  return url;
}

std::string WithoutPassword(const std::string& text) {
  const std::size_t scheme = text.find("://");
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  // The last "@": a password may hold "/" or "@" unencoded, a path rarely holds "@".
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos || at < from) return text;
  const std::size_t colon = text.find(':', from);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "****" + text.substr(at);
}

std::string HostInUrl(const Url& url) {
  return url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
}

std::string Endpoint(const Url& url) { return HostInUrl(url) + ":" + std::to_string(url.port); }

std::string DecodedName(const std::string& path) {
  return PercentDecoded(path.empty() ? path : path.substr(1), path);
}

}  // namespace telwire::cli
