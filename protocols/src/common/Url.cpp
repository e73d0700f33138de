#include "telwire/Url.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "telwire/AsciiText.h"

namespace telwire {
namespace {

// RFC 1035 2.3.4: 255 octets on the wire are 253 characters in text, without a final dot.
constexpr std::size_t kLongestName = 253;

// RFC 3986 2.3 and 2.2.
bool IsUnreserved(char c) {
  return IsLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// What a component may hold besides percent-escapes (RFC 3986 3.2.1, 3.2.2, 3.3, 3.4, 3.5).
enum class Part : std::uint8_t { UserInfo, Name, Path, Query };

bool Allowed(Part part, char c) {
  if (IsUnreserved(c) || IsSubDelim(c)) return true;
  switch (part) {
    case Part::UserInfo: return c == ':';
    case Part::Name: return false;
    case Part::Path: return c == ':' || c == '@' || c == '/';
    case Part::Query: return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

std::string Shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7F) return std::string("\"") + c + "\"";
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

Outcome Refused(std::string why) { return Failed(OutcomeKind::BadInput, "The URL " + why); }

// Checks the text's characters for the part and gives it percent-decoded; false, saying why,
// on a character not allowed there, a bad escape, or CR, LF or NUL once decoded (they would
// end or cut a request line).
bool Decode(std::string_view text, Part part, std::string& decoded, std::string& why) {
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
        why = "holds a \"%\" not followed by two hexadecimal digits";
        return false;
      }
      c = static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
      if (c == '\r' || c == '\n' || c == '\0') {
        why = "holds an escaped CR, LF or NUL";
        return false;
      }
    } else if (!Allowed(part, c)) {
      why = "holds the character " + Shown(c) + " where it may not stand";
      return false;
    }
    decoded += c;
  }
  return true;
}

// Percent-encodes every byte the part may not hold as it is (RFC 3986 2.1: upper-case digits).
std::string Encoded(std::string_view text, Part part, bool colonAllowed) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (Allowed(part, c) && (colonAllowed || c != ':')) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

// RFC 3986 3.2.2: dec-octet, 0 to 255 without a leading zero.
bool IsDecOctet(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  int value = 0;
  for (const char c : part) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

bool IsExactIPv4(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0;; ++parts) {
    const std::size_t dot = host.find('.', start);
    if (!IsDecOctet(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return parts == 3;
    start = dot + 1;
  }
}

// True when the name's last label is a number (decimal, or hexadecimal after "0x"): the
// resolver's own reading of such a name is an address ("127.1" is 127.0.0.1, "0x7f.1" too).
bool EndsInNumber(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last.size() >= 2 && last[0] == '0' && LowerCase(last[1]) == 'x') {
    last.remove_prefix(2);
    for (const char c : last)
      if (!IsHexDigit(c)) return false;
    return true;
  }
  if (last.empty()) return false;
  for (const char c : last)
    if (!IsDigit(c)) return false;
  return true;
}

bool ReadPort(std::string_view text, Url& url, std::string& why) {
  if (text.empty()) return true;  // RFC 3986 3.2.3: an empty port is the scheme's default
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c) || value > 65535) {
      why = "has a port that is not a number from 1 to 65535";
      return false;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) {
    why = "has a port that is not a number from 1 to 65535";
    return false;
  }
  url.port = static_cast<Port>(value);
  return true;
}

bool ReadIPv6(std::string_view inside, Url& url, std::string& why) {
  if (!inside.empty() && LowerCase(inside[0]) == 'v') {
    why = "names a host in an address form other than IPv4 and IPv6";
    return false;
  }
  if (inside.find('%') != std::string_view::npos) {
    why = "names an IPv6 address with a zone, which this library does not connect to";
    return false;
  }
  const std::string address(inside);
  if (!IsIPv6Literal(address)) {
    why = "has no IPv6 address within its brackets";
    return false;
  }
  url.host = address;
  url.hostKind = HostKind::IPv6;
  return true;
}

bool ReadName(std::string_view text, Url& url, std::string& why) {
  std::string name;
  if (!Decode(text, Part::Name, name, why)) return false;
  for (char& c : name) c = LowerCase(c);
  if (name.empty()) {
    why = "has no host";
    return false;
  }
  const std::size_t length = name.back() == '.' ? name.size() - 1 : name.size();
  if (length > kLongestName) {
    why = "names a host longer than 253 characters";
    return false;
  }
  if (IsExactIPv4(name)) {
    url.hostKind = HostKind::IPv4;
  } else if (EndsInNumber(name)) {
    why = "names a host that is neither a name nor an IPv4 address of four decimal parts";
    return false;
  } else {
    url.hostKind = HostKind::Name;
  }
  url.host = std::move(name);
  return true;
}

// host [":" port], the host a bracketed IPv6 address, a four-part IPv4 address or a name.
bool ReadHostAndPort(std::string_view text, Url& url, std::string& why) {
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      why = "opens a bracket around its host and does not close it";
      return false;
    }
    if (!ReadIPv6(text.substr(1, close - 1), url, why)) return false;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') {
      why = "has characters after its bracketed host";
      return false;
    }
    return ReadPort(rest.substr(1), url, why);
  }
  const std::size_t colon = text.find(':');
  if (!ReadName(text.substr(0, colon), url, why)) return false;
  return colon == std::string_view::npos || ReadPort(text.substr(colon + 1), url, why);
}

bool ReadAuthority(std::string_view text, Url& url, std::string& why) {
  const std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = text.substr(0, at);
    const std::size_t colon = info.find(':');
    url.hasUserInfo = true;
    url.hasPassword = colon != std::string_view::npos;
    if (!Decode(info.substr(0, colon), Part::UserInfo, url.user, why)) return false;
    if (url.hasPassword && !Decode(info.substr(colon + 1), Part::UserInfo, url.password, why))
      return false;
    text.remove_prefix(at + 1);
  }
  return ReadHostAndPort(text, url, why);
}

bool ReadScheme(std::string_view scheme, Url& url) {
  if (scheme.empty() || !IsLetter(scheme[0])) return false;
  for (const char c : scheme) {
    if (!IsLetterOrDigit(c) && c != '+' && c != '-' && c != '.') return false;
    url.scheme += LowerCase(c);
  }
  return true;
}

// A checked component kept as written.
bool Keep(std::string_view text, Part part, std::string& kept, std::string& why) {
  std::string decoded;
  if (!Decode(text, part, decoded, why)) return false;
  kept.assign(text);
  return true;
}

// The parts of a reference, split as RFC 3986 appendix B does, each defined or not.
struct ReferenceParts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

ReferenceParts SplitReference(std::string_view text) {
  ReferenceParts parts;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const std::size_t mark = text.find('?'); mark != std::string_view::npos) {
    parts.query = text.substr(mark + 1);
    text = text.substr(0, mark);
  }
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos && colon > 0 &&
                                                text.substr(0, colon).find('/') == text.npos) {
    parts.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    const std::size_t slash = text.find('/');
    parts.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  parts.path = text;
  return parts;
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t next = input.find('/', 1);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

// RFC 3986 5.2.3.
std::string MergePaths(const Url& base, std::string_view reference) {
  if (base.path.empty()) return "/" + std::string(reference);
  const std::size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(reference);
  return base.path.substr(0, slash + 1) + std::string(reference);
}

std::string AuthorityText(const Url& url) {
  std::string text;
  if (url.hasUserInfo) {
    text += Encoded(url.user, Part::UserInfo, false);
    if (url.hasPassword) text += ":" + Encoded(url.password, Part::UserInfo, true);
    text += "@";
  }
  text += HostInUrlForm(url);
  if (url.port) text += ":" + std::to_string(*url.port);
  return text;
}

}  // namespace

Outcome ParseUrl(std::string_view text, Url& url) {
  url = Url{};
  std::string why;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ReadScheme(text.substr(0, colon), url))
    return Refused("has no scheme (such as \"http:\")");
  text.remove_prefix(colon + 1);
  if (text.substr(0, 2) != "//") return Refused("has no \"//\" and host after its scheme");
  text.remove_prefix(2);

  const std::size_t authorityEnd = text.find_first_of("/?#");
  if (!ReadAuthority(text.substr(0, authorityEnd), url, why)) return Refused(why);
  text = authorityEnd == std::string_view::npos ? std::string_view() : text.substr(authorityEnd);

  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    if (!Keep(text.substr(hash + 1), Part::Query, url.fragment, why)) return Refused(why);
    text = text.substr(0, hash);
  }
  if (const std::size_t mark = text.find('?'); mark != std::string_view::npos) {
    url.hasQuery = true;
    if (!Keep(text.substr(mark + 1), Part::Query, url.query, why)) return Refused(why);
    text = text.substr(0, mark);
  }
  if (!Keep(text, Part::Path, url.path, why)) return Refused(why);
  return Succeeded();
}

Outcome ResolveReference(const Url& base, std::string_view reference, Url& target) {
  const ReferenceParts r = SplitReference(reference);
  // RFC 3986 5.2.2, strict: a reference with a scheme is taken as it is.
  if (r.scheme) return ParseUrl(reference, target);
  std::string text = base.scheme + "://";
  std::string path;
  std::optional<std::string_view> query = r.query;
  if (r.authority) {
    text += *r.authority;
    path = RemoveDotSegments(r.path);
  } else {
    text += AuthorityText(base);
    if (r.path.empty()) {
      path = base.path;
      if (!query && base.hasQuery) query = base.query;
    } else if (r.path[0] == '/') {
      path = RemoveDotSegments(r.path);
    } else {
      path = RemoveDotSegments(MergePaths(base, r.path));
    }
  }
  text += path;
  if (query) text += "?" + std::string(*query);
  if (r.fragment) text += "#" + std::string(*r.fragment);
  return ParseUrl(text, target);
}

std::string UrlText(const Url& url) {
  std::string text = url.scheme + "://" + AuthorityText(url) + url.path;
  if (url.hasQuery) text += "?" + url.query;
  if (url.hasFragment) text += "#" + url.fragment;
  return text;
}

std::string HostInUrlForm(const Url& url) {
  if (url.hostKind == HostKind::IPv6) return "[" + url.host + "]";
  if (url.hostKind == HostKind::IPv4) return url.host;
  return Encoded(url.host, Part::Name, false);
}

Outcome ServerAddressOf(const Url& url, ServerAddress& address) {
  struct SchemeOf {
    std::string_view scheme;
    Service service;
    Security security;
  };
  static constexpr SchemeOf kSchemes[] = {
      {"http", Service::Http, Security::Plain}, {"https", Service::Http, Security::Implicit},
      {"ftp", Service::Ftp, Security::Plain},   {"ftps", Service::Ftp, Security::Upgrade},
      {"smtp", Service::Smtp, Security::Plain}, {"smtps", Service::Smtp, Security::Implicit},
      {"pop3", Service::Pop3, Security::Plain}, {"pop3s", Service::Pop3, Security::Implicit},
  };
  for (const SchemeOf& known : kSchemes) {
    if (url.scheme != known.scheme) continue;
    address = UsualAddress(known.service, url.host, known.security);
    if (url.port) address.port = *url.port;
    return Succeeded();
  }
  return Failed(OutcomeKind::BadInput,
                "The scheme \"" + url.scheme + "\" is not one this library speaks");
}

}  // namespace telwire
