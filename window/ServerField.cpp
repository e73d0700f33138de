#include "ServerField.h"

#include <cctype>

namespace telwire {

namespace {

// True when text begins with scheme and "://", the scheme in either case; rest is what follows.
bool TakeScheme(const std::string& text, const std::string& scheme, std::string& rest) {
  const std::string prefix = scheme + "://";
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  rest = text.substr(prefix.size());
  return true;
}

}  // namespace

ServerField ReadServerField(const std::string& text, const std::string& plainScheme,
                            const std::string& secureScheme) {
  ServerField field;
  std::string rest;
  field.secure = TakeScheme(text, secureScheme, rest);
  field.url = field.secure || TakeScheme(text, plainScheme, rest);
  if (!field.url) {
    field.host = text;
    return field;
  }
  std::string authority = rest.substr(0, rest.find('/'));
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    field.user = authority.substr(0, at);
    authority.erase(0, at + 1);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']')
    authority = authority.substr(1, authority.size() - 2);
  field.host = authority;
  return field;
}

}  // namespace telwire
