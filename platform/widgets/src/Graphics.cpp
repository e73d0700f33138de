#include "telwire/widgets/Graphics.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <algorithm>
#include <cstdlib>

namespace telwire {

// The fixed font is named, not asked of fontconfig: its "monospace" is whichever family the
// machine happens to have (Noto Sans Mono, which it does not mark as fixed, where that is
// installed). fonts-dejavu-core, which the install step guarantees, brings this one.
constexpr const char* kFixedFamily = "DejaVu Sans Mono";

QFont ToQFont(const TFont& font) {
  const bool fixed = font.Name == "Fixedsys";
  QFont result =
      fixed ? QFont(kFixedFamily) : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  if (fixed) result.setStyleHint(QFont::Monospace);
  // A negative height is the character height in pixels, which is the font's pixel size.
  result.setPixelSize(std::max(1, std::abs(font.Height)));
  result.setBold(font.Bold);
  return result;
}

QColor ToQColor(TColor color) {
  if (color & 0x80000000u) {
    const QPalette palette = QApplication::palette();
    switch (color) {
      case clWindowText: return palette.color(QPalette::WindowText);
      case clBtnFace: return palette.color(QPalette::Window);
      default: return palette.color(QPalette::Window);
    }
  }
  return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                static_cast<int>((color >> 16) & 0xFF));
}

}  // namespace telwire
