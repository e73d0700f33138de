#pragma once
// The push button.

#include <string>

#include "telwire/widgets/Control.h"

namespace telwire {

/// A push button; OnClick runs when it is pressed.
class TButton : public TControl {
 public:
  explicit TButton(TComponent* owner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);

  TNotifyEvent OnClick;
};

}  // namespace telwire
