#include "telwire/widgets/Graphics.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <algorithm>
#include <cstdlib>

namespace telwire {

QFont ToQFont(const TFont& font) {
  QFont result = QFontDatabase::systemFont(font.Name == "Fixedsys" ? QFontDatabase::FixedFont
                                                                   : QFontDatabase::GeneralFont);
  if (font.Name == "Fixedsys") result.setStyleHint(QFont::Monospace);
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
