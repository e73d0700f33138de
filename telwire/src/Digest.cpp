#include "telwire/Digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace telwire {
namespace {

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string HashHex(const EVP_MD* type, std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), hash, &size, type, nullptr) != 1) return {};
  return Hex(hash, size);
}

}  // namespace

std::string Md5Hex(std::string_view bytes) { return HashHex(EVP_md5(), bytes); }

std::string Sha256Hex(std::string_view bytes) { return HashHex(EVP_sha256(), bytes); }

std::string RandomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return {};
  return Hex(bytes.data(), count);
}

}  // namespace telwire
