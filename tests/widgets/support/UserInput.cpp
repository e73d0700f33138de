/*
 * Sends simulated keys and clicks to the Qt widgets behind the wrappers, so their own event
 * handling runs.
 */
#include "UserInput.h"

#include <QTest>

namespace telwire::test {

void Type(TEdit* edit, const std::string& text) {
  edit->SetText("");
  QTest::keyClicks(edit->Widget(), QString::fromLatin1(text.c_str()));
}

void Click(TButton* button) { QTest::mouseClick(button->Widget(), Qt::LeftButton); }

}  // namespace telwire::test
