/*
 * Wraps a push button as a control: captions cross as Latin-1, and each click goes through the
 * application's Dispatch, which looks at OnClick only then, so the handler may be set later.
 */
#include "telwire/widgets/Button.h"

#include <QPushButton>

#include "Latin1.h"
#include "telwire/widgets/Application.h"

namespace telwire {

TButton::TButton(TComponent* owner) : TControl(owner, new QPushButton, true) {
  QObject::connect(static_cast<QPushButton*>(Widget()), &QPushButton::clicked, [this] {
    Application().Dispatch([this] {
      if (OnClick) OnClick(this);
    });
  });
}

std::string TButton::Caption() const {
  return FromQString(static_cast<QPushButton*>(Widget())->text());
}

void TButton::SetCaption(const std::string& caption) {
  static_cast<QPushButton*>(Widget())->setText(ToQString(caption));
}

}  // namespace telwire
