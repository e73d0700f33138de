#include "ServerField.h"

#include <algorithm>

#include "telwire/AsciiText.h"
#include "telwire/Exception.h"
#include "telwire/Url.h"

namespace telwire {

namespace {

// The text without the blanks typed before it: they are no reason to take a URL for a host
// name, nor to fetch an https URL in the clear.
std::string WithoutLeadingBlanks(const std::string& text) {
  return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

}  // namespace

bool NamesScheme(const std::string& text, const std::string& scheme) {
  const std::string typed = WithoutLeadingBlanks(text);
  const std::string prefix = scheme + "://";
  if (typed.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (LowerCase(typed[i]) != prefix[i]) return false;
  return true;
}

ServerField ReadServerField(const std::string& text, const std::string& plainScheme,
                            const std::string& secureScheme) {
  ServerField field;
  field.secure = NamesScheme(text, secureScheme);
  if (!field.secure && !NamesScheme(text, plainScheme)) {
    field.host = text;
    return field;
  }
  const std::string typed = WithoutLeadingBlanks(text);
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
