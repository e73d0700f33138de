/*
 * Wraps a line edit as a control with Latin-1 text and a password character of the program's
 * choice. The character reaches Qt through a style set on this one edit, since Qt asks the style
 * what to draw.
 */
#include "telwire/widgets/Edit.h"

#include <QLineEdit>
#include <QProxyStyle>
#include <limits>

#include "Latin1.h"

namespace telwire {

namespace {

QLineEdit* AsEdit(QWidget* widget) { return static_cast<QLineEdit*>(widget); }

// Qt masks a password with its own bullet; this style masks it with the chosen character.
class PasswordCharacterStyle : public QProxyStyle {
 public:
  PasswordCharacterStyle(char character, QObject* owner) : character_(character) {
    setParent(owner);
  }
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* result) const override {
    // Through unsigned char, a character such as 0xB7 gives 183 and not a negative number where
    // char is signed.
    if (hint == SH_LineEdit_PasswordCharacter) return static_cast<unsigned char>(character_);
    if (hint == SH_LineEdit_PasswordMaskDelay) return 0;
    return QProxyStyle::styleHint(hint, option, widget, result);
  }

 private:
  char character_;
};

}  // namespace

TEdit::TEdit(TComponent* owner) : TControl(owner, new QLineEdit, true) {
  // Qt's default limit of 32767 characters would cut longer texts.
  AsEdit(Widget())->setMaxLength(std::numeric_limits<int>::max());
}

std::string TEdit::Text() const { return FromQString(AsEdit(Widget())->text()); }
void TEdit::SetText(const std::string& text) { AsEdit(Widget())->setText(ToQString(text)); }

void TEdit::SetPasswordChar(char passwordChar) {
  passwordChar_ = passwordChar;
  QLineEdit* edit = AsEdit(Widget());
  if (passwordChar == '\0') {
    edit->setEchoMode(QLineEdit::Normal);
    edit->setStyle(nullptr);
    return;
  }
  // setStyle does not take ownership, so the style is made a child of the edit and goes with it.
  edit->setStyle(new PasswordCharacterStyle(passwordChar, edit));
  edit->setEchoMode(QLineEdit::Password);
}

}  // namespace telwire
