/*
 * Measures a sample of narrow and wide characters in the font and calls the pitch fixed when all
 * advance alike.
 */
#include "FixedPitch.h"

#include <QFontMetrics>
#include <QString>

namespace telwire::test {

bool DrawsAtAFixedPitch(const QFont& font) {
  const QFontMetrics metrics(font);
  const QString sample = QStringLiteral("iltfjI1.:|' WMmw@0_");
  const int width = metrics.horizontalAdvance(sample[0]);
  for (const QChar character : sample)
    if (metrics.horizontalAdvance(character) != width) return false;
  // A font whose sample has no width at all is not counted as fixed.
  return width > 0;
}

}  // namespace telwire::test
