#include "ServerField.h"

#include <algorithm>
#include <cctype>

#include "telwire/Exception.h"
#include "telwire/Url.h"

namespace telwire {

namespace {

// True when text begins with the scheme and "://", the scheme in either case.
bool BeginsWithScheme(const std::string& text, const std::string& scheme) {
  const std::string prefix = scheme + "://";
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

ServerField ReadServerField(const std::string& text, const std::string& plainScheme,
                            const std::string& secureScheme) {
  ServerField field;
  // Blanks typed before a URL are no reason to take it for a host name.
  const std::size_t start = std::min(text.find_first_not_of(' '), text.size());
  const std::string typed = text.substr(start);
  field.secure = BeginsWithScheme(typed, secureScheme);
  if (!field.secure && !BeginsWithScheme(typed, plainScheme)) {
    field.host = text;
    return field;
  }
  Url url;
  const Outcome read = ParseUrl(typed, url);
  if (!read) throw Exception(read.message);
  if (url.port) throw Exception("The tab connects on the protocol's own port: leave it out");
  if (url.hasPassword)
    throw Exception("The password is asked for when it is needed: leave it out of the field");
  field.user = url.user;
  field.host = url.host;
  return field;
}

}  // namespace telwire
