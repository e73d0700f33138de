#pragma once
// A string for a password or a key's pass phrase: its bytes are wiped when it goes, when it is
// given another value and when it is moved from, so that no freed memory keeps them. It gives
// its text only by name (text()), never by an implicit copy.

#include <cstddef>
#include <string>
#include <string_view>

#include "telwire/Export.h"

namespace telwire {

class TELWIRE_API SecretString {
 public:
  SecretString() = default;
  SecretString(std::string_view text) { Assign(text); }
  SecretString(const char* text) { Assign(text); }
  SecretString(const std::string& text) { Assign(text); }
  SecretString(const SecretString& other) { Assign(other.text_); }
  SecretString(SecretString&& other) noexcept;
  ~SecretString() { Wipe(); }

  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString& operator=(std::string_view text);
  SecretString& operator=(const std::string& text) { return *this = std::string_view(text); }
  SecretString& operator=(const char* text) { return *this = std::string_view(text); }

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  // Holds a copy of the text in storage of its own, the old bytes wiped first.
  void Assign(std::string_view text);
  // Overwrites every byte the storage holds, and empties it.
  void Wipe();

  std::string text_;
};

}  // namespace telwire
