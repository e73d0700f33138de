/*
 * Wraps a plain-text label that can size itself to its caption. Whatever changes the size the text
 * needs, be it caption, font, wrapping or bounds, ends in FitToText, which does nothing while
 * autosize is off.
 */
#include "telwire/widgets/Label.h"

#include <QLabel>

#include "Latin1.h"

namespace telwire {

namespace {
QLabel* AsLabel(QWidget* widget) { return static_cast<QLabel*>(widget); }
}  // namespace

TLabel::TLabel(TComponent* owner) : TControl(owner, new QLabel, false) {
  // Plain text only: a caption such as a received datagram is shown as it is, never as markup.
  AsLabel(Widget())->setTextFormat(Qt::PlainText);
  AsLabel(Widget())->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

std::string TLabel::Caption() const { return FromQString(AsLabel(Widget())->text()); }

void TLabel::SetCaption(const std::string& caption) {
  AsLabel(Widget())->setText(ToQString(caption));
  FitToText();
}

void TLabel::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  FitToText();
}

void TLabel::SetWordWrap(bool wordWrap) {
  wordWrap_ = wordWrap;
  AsLabel(Widget())->setWordWrap(wordWrap);
  FitToText();
}

void TLabel::SetColor(TColor color) {
  QPalette palette = Widget()->palette();
  palette.setColor(QPalette::Window, ToQColor(color));
  Widget()->setPalette(palette);
  Widget()->setAutoFillBackground(true);
}

void TLabel::SetBounds(int left, int top, int width, int height) {
  // With autosize on, the position holds but the size may not: an unwrapped label gives up both
  // width and height, a wrapped one only its height.
  TControl::SetBounds(left, top, width, height);
  FitToText();
}

void TLabel::FontChanged() { FitToText(); }

void TLabel::FitToText() {
  if (!autoSize_) return;
  QLabel* label = AsLabel(Widget());
  if (wordWrap_) {
    // The width is the fixed side: a label 200 wide stays so and grows downwards as its text wraps
    // into more rows.
    label->resize(label->width(), label->heightForWidth(label->width()));
  } else {
    label->resize(label->sizeHint());
  }
}

}  // namespace telwire
