#include "telwire/widgets/LineView.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "Latin1.h"

namespace telwire {

namespace {

// Continuation rows of a wrapped line start this far in, so each line's start stands out.
constexpr int kHangingIndent = 24;

QTextCharFormat FormatOf(TLineStyle style, const QPalette& palette) {
  QTextCharFormat format;
  switch (style) {
    case TLineStyle::Sent: format.setForeground(QColor(0x00, 0x30, 0xA0)); break;
    case TLineStyle::Received: format.setForeground(palette.color(QPalette::Text)); break;
    case TLineStyle::Event:
      format.setForeground(QColor(0x70, 0x70, 0x70));
      format.setFontItalic(true);
      break;
  }
  return format;
}

}  // namespace

TLineView::TLineView(TComponent* owner) : TControl(owner, new QPlainTextEdit, true) {
  QPlainTextEdit* editor = Editor();
  editor->setReadOnly(true);
  editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor->setTabChangesFocus(true);
  SetFont(TFont{.Name = "Fixedsys", .Height = -11});
}

QPlainTextEdit* TLineView::Editor() const { return static_cast<QPlainTextEdit*>(Widget()); }

void TLineView::Clear() {
  styles_.clear();
  Editor()->clear();
  Repaint();
}

void TLineView::Add(const std::string& line, TLineStyle style) { Write(line, style, false); }

void TLineView::ReplaceLast(const std::string& line, TLineStyle style) {
  Write(line, style, !styles_.empty());
}

void TLineView::Write(const std::string& line, TLineStyle style, bool replace) {
  QTextCursor cursor(Editor()->document());
  cursor.movePosition(QTextCursor::End);
  if (replace) {
    cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    styles_.back() = style;
  } else {
    if (!styles_.empty()) cursor.insertBlock();
    styles_.push_back(style);
  }
  QTextBlockFormat block;
  block.setLeftMargin(kHangingIndent);
  block.setTextIndent(-kHangingIndent);
  cursor.setBlockFormat(block);
  cursor.insertText(ToQString(line), FormatOf(style, Editor()->palette()));
  QScrollBar* scroll = Editor()->verticalScrollBar();
  scroll->setValue(scroll->maximum());
  Repaint();
}

void TLineView::Repaint() {
  // The handler adding lines holds the one thread, so the window is painted from here.
  if (Widget()->isVisible()) Widget()->window()->repaint();
}

std::string TLineView::Line(int index) const {
  const QTextBlock block = Editor()->document()->findBlockByNumber(index);
  if (index < 0 || index >= Count() || !block.isValid()) return {};
  return FromQString(block.text());
}

}  // namespace telwire
