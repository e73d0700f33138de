#pragma once
// The check box.

#include <string>

#include "telwire/widgets/Control.h"

namespace telwire {

/// A check box. OnClick runs after its ticked state changed, whether the user or the program
/// changed it; a handler that changes the state runs again, nested, before it ends.
class TCheckBox : public TControl {
 public:
  explicit TCheckBox(TComponent* owner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  bool Checked() const;
  /// Changes the ticked state; when it changed, OnClick runs before this returns, and what it
  /// throws comes out of here.
  void SetChecked(bool checked);

  TNotifyEvent OnClick;
};

}  // namespace telwire
