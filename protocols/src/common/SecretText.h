#pragma once
// The texts that hold a password or its encoding on their way to the wire, shared by the
// clients that log in: none of them leaves a copy of the secret behind once it has gone.

#include <string>
#include <string_view>

namespace telwire {

/// A text that holds a password or its encoding. Its room is made before the secret goes in,
/// so that no growth leaves a copy behind in freed memory, and it is wiped when it goes. It
/// is never copied or moved: a moved short string would leave its bytes in the old one.
struct SecretText {
  std::string text;

  SecretText() = default;
  /// The command word followed by the secret: "PASS " and the password.
  SecretText(std::string_view word, std::string_view secret);
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
};

/// Appends the base64 form of the bytes (RFC 4648 4), the room for it made first.
void AppendBase64(std::string& text, std::string_view bytes);
/// The command text of the word followed by the base64 form of the bytes.
void EncodedCommand(SecretText& command, std::string_view word, std::string_view bytes);
/// The initial response of AUTH PLAIN before its encoding: an empty authorization identity,
/// the user and the password, each after a NUL (RFC 4616 2).
void PlainCredentials(SecretText& response, std::string_view user, std::string_view password);

}  // namespace telwire
