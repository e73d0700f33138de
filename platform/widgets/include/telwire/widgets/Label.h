#pragma once
// Static text.

#include <string>

#include "telwire/widgets/Control.h"

namespace telwire {

/// A line (or, with word wrap, lines) of plain text. With AutoSize on it sizes itself to its
/// text: to one line's width, or with word wrap to the height its width needs.
class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool autoSize);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool wordWrap);
  /// The label's own background colour instead of its parent's.
  void SetColor(TColor color);
  void SetBounds(int left, int top, int width, int height) override;

 private:
  void FontChanged() override;
  void FitToText();
  bool autoSize_ = true;
  bool wordWrap_ = false;
};

}  // namespace telwire
