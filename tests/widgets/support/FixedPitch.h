#pragma once
// Whether a font draws at a fixed pitch as the user sees it: every character as wide as the
// next. fontconfig's own flag is not asked, since it leaves some fixed-pitch families unmarked.

#include <QFont>

namespace telwire::test {

/// True when the narrowest and the widest characters of a mail's text advance alike.
bool DrawsAtAFixedPitch(const QFont& font);

}  // namespace telwire::test
