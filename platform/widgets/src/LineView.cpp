#include "telwire/widgets/LineView.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <algorithm>

#include "Latin1.h"

namespace telwire {

namespace {

// Continuation rows of a wrapped line, and remarks, stand this far in, so that each line's
// start stands out.
constexpr int kContinuationIndent = 24;
constexpr int kRemarkIndent = 32;

QTextCharFormat LineFormat(TLineStyle style, const QPalette& palette) {
  QTextCharFormat format;
  switch (style) {
    case TLineStyle::Sent: format.setForeground(QColor(0x00, 0x30, 0xB0)); break;
    // The colour is read when the line is written; lines already shown keep theirs.
    case TLineStyle::Received: format.setForeground(palette.color(QPalette::Text)); break;
    case TLineStyle::Event:
      format.setForeground(QColor(0x90, 0x48, 0x00));
      format.setFontItalic(true);
      break;
  }
  return format;
}

QTextCharFormat RemarkFormat() {
  QTextCharFormat format;
  format.setForeground(QColor(0x6A, 0x6A, 0x6A));
  return format;
}

// The text indent is relative to the margin, hence negative here: Indented(24, 0) starts at 0 and
// continues at 24, and a remark's Indented(56, 32) starts at 32 and continues at 56.
QTextBlockFormat Indented(int indent, int firstRow) {
  QTextBlockFormat block;
  block.setLeftMargin(indent);
  block.setTextIndent(firstRow - indent);
  return block;
}

}  // namespace

TLineView::TLineView(TComponent* owner) : TControl(owner, new QTextEdit, true) {
  QTextEdit* editor = Editor();
  editor->setReadOnly(true);
  editor->setLineWrapMode(QTextEdit::WidgetWidth);
  editor->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor->setTabChangesFocus(true);
  editor->document()->setDocumentMargin(3);
  SetFont(TFont{.Name = "Fixedsys", .Height = -11});
  // The view follows the newest line while it stands at the end: a user who scrolled up to
  // read stays there, until scrolling back down to the end. The range grows whenever the
  // layout tells the document's new size, so the end is kept where the range changes.
  QScrollBar* scroll = editor->verticalScrollBar();
  QObject::connect(scroll, &QScrollBar::valueChanged,
                   [this, scroll](int value) { following_ = value >= scroll->maximum(); });
  QObject::connect(scroll, &QScrollBar::rangeChanged, [this, scroll](int, int maximum) {
    if (following_) scroll->setValue(maximum);
  });
}

QTextEdit* TLineView::Editor() const { return static_cast<QTextEdit*>(Widget()); }

void TLineView::Clear() {
  following_ = true;
  lines_.clear();
  Editor()->clear();
  Repaint();
}

void TLineView::Add(const std::string& line, const std::string& remark, TLineStyle style) {
  Write({line, remark, style, 0});
}

void TLineView::ReplaceLast(const std::string& line, const std::string& remark, TLineStyle style) {
  if (!lines_.empty()) {
    // The last line's blocks go, with the break before them.
    QTextCursor cursor(Editor()->document());
    // With "abc" at 0 its break is at 3 and the next line starts at 4, so the cut runs from 3 to
    // the end, remark included. A sole line starts at 0 and has no break before it.
    cursor.setPosition(std::max(0, lines_.back().position - 1));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // Dropped before Write, which must find the list empty after a sole line is cut, or it would
    // put a break before the new one.
    lines_.pop_back();
  }
  Write({line, remark, style, 0});
}

void TLineView::Write(Shown line) {
  QTextCursor cursor(Editor()->document());
  cursor.movePosition(QTextCursor::End);
  if (!lines_.empty()) cursor.insertBlock();
  line.position = cursor.position();
  cursor.setBlockFormat(Indented(kContinuationIndent, 0));
  cursor.insertText(ToQString(line.text), LineFormat(line.style, Editor()->palette()));
  if (!line.remark.empty()) {
    cursor.insertBlock(Indented(kRemarkIndent + kContinuationIndent, kRemarkIndent));
    cursor.insertText(ToQString("# " + line.remark), RemarkFormat());
  }
  lines_.push_back(std::move(line));
  if (following_) Editor()->verticalScrollBar()->setValue(Editor()->verticalScrollBar()->maximum());
  Repaint();
}

void TLineView::Repaint() {
  // The handler adding lines holds the one thread, so the window is painted from here.
  if (Widget()->isVisible()) Widget()->window()->repaint();
}

}  // namespace telwire
