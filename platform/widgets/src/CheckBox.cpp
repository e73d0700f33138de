/*
 * Wraps a check box as a control whose state lives in the Qt widget alone; a change of state
 * reaches OnClick through the application's Dispatch.
 */
#include "telwire/widgets/CheckBox.h"

#include <QCheckBox>

#include "Latin1.h"
#include "telwire/widgets/Application.h"

namespace telwire {

namespace {
QCheckBox* AsCheckBox(QWidget* widget) { return static_cast<QCheckBox*>(widget); }
}  // namespace

TCheckBox::TCheckBox(TComponent* owner) : TControl(owner, new QCheckBox, true) {
  // toggled comes after the state changed, for the user's clicks and the program's changes.
  QObject::connect(AsCheckBox(Widget()), &QCheckBox::toggled, [this] {
    Application().Dispatch([this] {
      if (OnClick) OnClick(this);
    });
  });
}

std::string TCheckBox::Caption() const { return FromQString(AsCheckBox(Widget())->text()); }
void TCheckBox::SetCaption(const std::string& caption) {
  AsCheckBox(Widget())->setText(ToQString(caption));
}

bool TCheckBox::Checked() const { return AsCheckBox(Widget())->isChecked(); }

void TCheckBox::SetChecked(bool checked) {
  // Qt emits toggled inside setChecked, so the constructor's connection is entered before
  // setChecked returns. Setting the state the box already has emits nothing.
  Application().RaiseEvent([&] { AsCheckBox(Widget())->setChecked(checked); });
}

}  // namespace telwire
