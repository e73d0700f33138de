/*
 * Splits a command-line URL into scheme, user, host, port and path, and refuses one it cannot read
 * with a usage Failure. ParseUrl works from the outside in: scheme, then path, then user, and host
 * and port last, so a ":" or "@" in the path is not taken for a delimiter. The user is decoded
 * there, while the path stays encoded until DecodedName gets it. Messages that quote the URL pass
 * it through WithoutPassword first.
 */
#include "Url.h"

#include <telwire/telwire.h>

#include <algorithm>
#include <cctype>

#include "Arguments.h"
#include "Failure.h"

namespace telwire::cli {
namespace {

std::string Lower(std::string text) {
  // std::tolower is undefined for a negative value, which a byte above 0x7F has where char is
  // signed; hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 2.1: "%" and two hex digits stand for one byte.
std::string PercentDecoded(const std::string& text, const std::string& url) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    // Both digits must lie within the text: "%41" passes (2 < 3), "%4" at the end does not and
    // gives -1.
    const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low < 0)
      throw UsageError("malformed URL \"" + WithoutPassword(url) +
                       "\": a \"%\" without two hex digits");
    // "%41" is 4 * 16 + 1 = 65, "A". The result is not decoded again, so "%2541" ends as "%41".
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  if (bytes.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw UsageError("malformed URL \"" + WithoutPassword(url) +
                     "\": it encodes a line break or NUL");
  return bytes;
}

bool IsHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

std::string Names(const std::vector<Scheme>& schemes) {
  std::string names;
  for (const Scheme& s : schemes) names += (names.empty() ? "" : " or ") + s.name + "://";
  return names;
}

}  // namespace

Url ParseUrl(const std::string& text, const std::vector<Scheme>& schemes) {
  const auto malformed = [&](const std::string& why) {
    return UsageError("malformed URL \"" + WithoutPassword(text) + "\": " + why);
  };
  // RFC 3986 2: no blank or control character stands in a URL as it is.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; }))
    throw malformed("it holds a blank or a control character");
  const std::size_t separator = text.find("://");
  if (separator == std::string::npos || separator == 0) throw malformed("no scheme://");

  Url url;
  url.scheme = Lower(text.substr(0, separator));
  const auto scheme = std::find_if(schemes.begin(), schemes.end(),
                                   [&](const Scheme& s) { return s.name == url.scheme; });
  if (scheme == schemes.end())
    throw UsageError("unknown scheme \"" + url.scheme + "://\": use " + Names(schemes));
  url.port = scheme->port;

  const std::size_t start = separator + 3;
  // With no delimiter, find_first_of gives npos and min turns it into the text's end, leaving the
  // path empty.
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", start), text.size());
  std::string authority = text.substr(start, authorityEnd - start);
  url.path = text.substr(authorityEnd);
  url.path = url.path.substr(0, url.path.find('#'));  // a fragment never goes to the server
  if (!url.path.empty() && url.path[0] != '/') url.path = "/" + url.path;

  // The last "@" divides, so "a@b@host" is user "a@b" at "host".
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = authority.substr(0, at);
    if (userInfo.find(':') != std::string::npos)
      throw UsageError("a password never goes on the command line: give the user alone (" +
                       url.scheme + "://user@host) and set TELWIRE_PASSWORD or type it");
    url.user = PercentDecoded(userInfo, text);
    if (url.user.empty()) throw malformed("an empty user name before \"@\"");
    authority.erase(0, at + 1);
  }
  // Both branches leave here the index of the ":" before the port, or npos when no port follows.
  std::size_t colon;
  if (!authority.empty() && authority[0] == '[') {
    // RFC 3986 3.2.2: an IP-literal runs to its "]", and only ":port" may follow it.
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw malformed("an IPv6 address without its \"]\"");
    url.host = authority.substr(1, close - 1);
    if (!IsIPv6Literal(url.host))
      throw malformed("\"" + url.host + "\" within brackets is no IPv6 address");
    // For "[::1]:8080" the "]" is at 4, so the host is "::1" and the port's colon is at 5.
    colon = close + 1;
    if (colon < authority.size() && authority[colon] != ':')
      throw malformed("\"" + authority.substr(colon) + "\" after the IPv6 address");
    if (colon == authority.size()) colon = std::string::npos;
  } else {
    colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (url.host.empty()) throw malformed("no host");
    if (!std::all_of(url.host.begin(), url.host.end(), IsHostCharacter))
      throw malformed("the host \"" + url.host + "\" holds a character no host name has");
  }
  if (colon != std::string::npos) {
    url.port = ParsePort(authority.substr(colon + 1));
    url.portGiven = true;
  }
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
  // ParseUrl stores an IPv6 host without brackets and lets no other host hold a colon, so a colon
  // means the brackets must return.
  return url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
}

std::string Endpoint(const Url& url) { return HostInUrl(url) + ":" + std::to_string(url.port); }

std::string DecodedName(const std::string& path) {
  // Drops the leading "/", so "/a%20b" gives "a b"; an empty path is kept apart because substr(1)
  // would throw on it.
  return PercentDecoded(path.empty() ? path : path.substr(1), path);
}

}  // namespace telwire::cli
