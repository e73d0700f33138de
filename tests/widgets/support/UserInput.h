#pragma once
// What a user does to the widgets in a test, through Qt's own event simulation: typing into an
// edit and clicking a button, as the keyboard and the mouse would.

#include <string>

#include "telwire/widgets/Button.h"
#include "telwire/widgets/Edit.h"

namespace telwire::test {

/// Empties the edit, then types the text into it key by key.
void Type(TEdit* edit, const std::string& text);
/// A left click on the button.
void Click(TButton* button);

}  // namespace telwire::test
