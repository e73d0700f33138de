#pragma once
// The bevel: a lowered box framing a group of controls.

#include "telwire/widgets/Control.h"

namespace telwire {

/// A lowered box drawn behind the controls it frames.
class TBevel : public TControl {
 public:
  explicit TBevel(TComponent* owner);
};

}  // namespace telwire
