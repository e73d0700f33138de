#include "telwire/SecretString.h"

#include <openssl/crypto.h>

#include <utility>

namespace telwire {

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  // A short text is copied out of the other's own buffer, not moved: wipe what it left there.
  other.Wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) Assign(other.text_);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this == &other) return *this;
  Wipe();
  text_ = std::move(other.text_);
  other.Wipe();
  return *this;
}

SecretString& SecretString::operator=(std::string_view text) {
  Assign(text);
  return *this;
}

void SecretString::Assign(std::string_view text) {
  // A string that grows would free its old buffer unwiped: the copy gets a buffer of its own.
  std::string fresh;
  fresh.reserve(text.size());
  fresh.assign(text.data(), text.size());
  Wipe();
  text_.swap(fresh);
}

void SecretString::Wipe() {
  // The whole capacity: a shorter value may sit in front of an older, longer one.
  text_.resize(text_.capacity());
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

}  // namespace telwire
