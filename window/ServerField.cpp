#include "ServerField.h"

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
  field.secure = BeginsWithScheme(text, secureScheme);
  if (!field.secure && !BeginsWithScheme(text, plainScheme)) {
    field.host = text;
    return field;
  }
  Url url;
  const Outcome read = ParseUrl(text, url);
  if (!read) throw Exception(read.message);
  if (url.port) throw Exception("The tab connects on the protocol's own port: leave it out");
  if (url.hasPassword)
    throw Exception("The password is asked for when it is needed: leave it out of the field");
  field.user = url.user;
  field.host = url.host;
  return field;
}

}  // namespace telwire
