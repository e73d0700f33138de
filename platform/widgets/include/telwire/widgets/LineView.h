#pragma once
// A read-only list of lines in the fixed-pitch font, each drawn in the style of what it tells.

#include <string>
#include <vector>

#include "telwire/widgets/Control.h"

class QPlainTextEdit;

namespace telwire {

/// How a line is drawn: something sent, something received, or an event told about them.
enum class TLineStyle { Sent, Received, Event };

/// Lines added one at a time, shown at once: each change repaints the window before it
/// returns, so the lines appear while the handler that adds them is still running. Long lines
/// wrap at the right edge, their continuation indented; the last line is kept in view.
class TLineView : public TControl {
 public:
  explicit TLineView(TComponent* owner);

  void Clear();
  void Add(const std::string& line, TLineStyle style);
  /// Replaces the last line (adds one when there is none).
  void ReplaceLast(const std::string& line, TLineStyle style);

  int Count() const { return static_cast<int>(styles_.size()); }
  /// The line as shown; empty when out of range.
  std::string Line(int index) const;
  TLineStyle Style(int index) const { return styles_.at(static_cast<std::size_t>(index)); }

 private:
  QPlainTextEdit* Editor() const;
  void Write(const std::string& line, TLineStyle style, bool replace);
  void Repaint();
  std::vector<TLineStyle> styles_;
};

}  // namespace telwire
