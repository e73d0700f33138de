#include "common/SecretText.h"

#include <string.h>

#include <cstdint>

namespace telwire {

SecretText::SecretText(std::string_view word, std::string_view secret) {
  text.reserve(word.size() + secret.size());
  text.append(word).append(secret);
}

SecretText::~SecretText() { explicit_bzero(text.data(), text.size()); }

void AppendBase64(std::string& text, std::string_view bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  text.reserve(text.size() + (bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += digits[(group >> 18) & 63];
    text += digits[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? digits[group & 63] : '=';
  }
}

void EncodedCommand(SecretText& command, std::string_view word, std::string_view bytes) {
  command.text.reserve(word.size() + (bytes.size() + 2) / 3 * 4);
  command.text = word;
  AppendBase64(command.text, bytes);
}

void PlainCredentials(SecretText& response, std::string_view user, std::string_view password) {
  response.text.reserve(user.size() + password.size() + 2);
  response.text.append(1, '\0').append(user).append(1, '\0').append(password);
}

}  // namespace telwire
