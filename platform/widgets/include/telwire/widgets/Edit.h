#pragma once
// The single-line edit box.

#include <string>

#include "telwire/widgets/Control.h"

namespace telwire {

/// A single-line edit box of any length. With a password character it shows that character
/// in place of each one of the text.
class TEdit : public TControl {
 public:
  explicit TEdit(TComponent* owner);

  std::string Text() const;
  void SetText(const std::string& text);
  char PasswordChar() const { return passwordChar_; }
  /// '\0' shows the text in clear.
  void SetPasswordChar(char passwordChar);

 private:
  char passwordChar_ = '\0';
};

}  // namespace telwire
