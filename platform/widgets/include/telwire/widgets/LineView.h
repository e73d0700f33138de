#pragma once
// A read-only list of lines in the fixed-pitch font, each drawn in the style of what it tells,
// with a remark about it on the rows below.

#include <string>
#include <vector>

#include "telwire/widgets/Control.h"

class QTextEdit;

namespace telwire {

/// How a line is drawn: something sent, something received, or an event told about them.
enum class TLineStyle { Sent, Received, Event };

/// Lines added one at a time, shown at once: each change repaints the window before it
/// returns, so the lines appear while the handler that adds them is still running. A line
/// that is too long wraps at the right edge, its continuation indented; a remark goes below
/// its line, indented, after "# ". The last line is kept in view, unless the user scrolled up
/// from it: then the view stays, until the user scrolls back down to the end.
class TLineView : public TControl {
 public:
  explicit TLineView(TComponent* owner);

  void Clear();
  /// Adds a line and its remark (empty for none).
  void Add(const std::string& line, const std::string& remark, TLineStyle style);
  /// Replaces the last line and its remark (adds them when there is none).
  void ReplaceLast(const std::string& line, const std::string& remark, TLineStyle style);

  int Count() const { return static_cast<int>(lines_.size()); }
  std::string Line(int index) const { return At(index).text; }
  std::string Remark(int index) const { return At(index).remark; }

 private:
  struct Shown {
    std::string text;
    std::string remark;
    TLineStyle style;
    int position;  ///< where it starts in the document
  };
  QTextEdit* Editor() const;
  const Shown& At(int index) const { return lines_.at(static_cast<std::size_t>(index)); }
  void Write(Shown line);
  void Repaint();
  std::vector<Shown> lines_;
  bool following_ = true;  ///< the view stands at the end, and stays there as lines come
};

}  // namespace telwire
