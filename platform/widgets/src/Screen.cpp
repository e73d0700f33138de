#include "telwire/widgets/Screen.h"

#include <QApplication>
#include <QGuiApplication>

namespace telwire {

TScreen& Screen() {
  static TScreen screen;
  return screen;
}

void TScreen::SetCursor(TCursor cursor) {
  if (cursor == cursor_) return;
  cursor_ = cursor;
  // One override cursor at most: the hourglass over every window, or none.
  while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
  if (cursor == crHourGlass) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

}  // namespace telwire
