#pragma once
// The application-wide cursor.

namespace telwire {

/// A cursor shape.
using TCursor = int;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crHourGlass = -11;

/// The screen: the cursor shown over every window of the application.
class TScreen {
 public:
  TCursor Cursor() const { return cursor_; }
  /// crHourGlass shows the busy cursor over the whole application; crDefault the normal one.
  void SetCursor(TCursor cursor);

 private:
  TCursor cursor_ = crDefault;
};

/// The one screen object.
TScreen& Screen();

/// Shows the hourglass for a scope: set on creation, back to the default on every way out.
class HourGlassCursor {
 public:
  HourGlassCursor() { Screen().SetCursor(crHourGlass); }
  ~HourGlassCursor() { Screen().SetCursor(crDefault); }
  HourGlassCursor(const HourGlassCursor&) = delete;
  HourGlassCursor& operator=(const HourGlassCursor&) = delete;
};

}  // namespace telwire
