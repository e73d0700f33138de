#include "UserInput.h"

#include <QTest>

namespace telwire::test {

void Type(TEdit* edit, const std::string& text) {
  edit->SetText("");
  QTest::keyClicks(edit->Widget(), QString::fromLatin1(text.c_str()));
}

void Click(TButton* button) { QTest::mouseClick(button->Widget(), Qt::LeftButton); }

std::vector<std::string> LinesOf(TMemo* memo) {
  std::vector<std::string> lines;
  for (int i = 0; i < memo->Lines().Count(); ++i) lines.push_back(memo->Lines()[i]);
  return lines;
}

}  // namespace telwire::test
