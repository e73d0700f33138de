#include "http/HttpText.h"

#include "common/SecretText.h"

namespace telwire {
std::string_view WithoutSpaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool FieldParts(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = WithoutSpaces(line.substr(colon + 1));
  return true;
}

std::string BasicCredentials(const std::string& user, const std::string& password) {
  SecretText pair;
  pair.text.reserve(user.size() + 1 + password.size());
  pair.text += user;
  pair.text += ':';
  pair.text += password;
  std::string value = "Basic ";
  AppendBase64(value, pair.text);
  return value;
}

}  // namespace telwire
