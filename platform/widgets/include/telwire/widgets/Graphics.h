#pragma once
// Colours and fonts as the window describes them, mapped onto the platform's.

#include <cstdint>
#include <string>

class QFont;
class QColor;

namespace telwire {

/// A colour: 0x00BBGGRR, or a system colour (high bit set) taken from the platform's palette.
using TColor = std::uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clWindowText = 0x80000008;
inline constexpr TColor clBtnFace = 0x8000000F;

/// A font as designed: its name, its height in pixels (negative: the character height) and its
/// colour. "MS Sans Serif" becomes the platform's sans-serif and "Fixedsys" its fixed-pitch
/// font; the pixel height is kept, so the layout designed at 96 dpi stays as designed.
struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = -11;
  TColor Color = clWindowText;
  bool Bold = false;
};

/// The platform font standing in for the designed one.
QFont ToQFont(const TFont& font);
/// The platform colour of a TColor (system colours from the application's palette).
QColor ToQColor(TColor color);

}  // namespace telwire
