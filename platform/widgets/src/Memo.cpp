#include "telwire/widgets/Memo.h"

#include <QPlainTextEdit>
#include <QTextDocument>

#include "Latin1.h"
#include "telwire/Exception.h"
#include "telwire/LineBreaks.h"

namespace telwire {

namespace {

// Lone CR and lone LF stand in the editor as these two private characters, so that a text set
// as it is comes back byte for byte; only CR LF is a line break there.
constexpr char16_t kLoneCR = 0xE00D;
constexpr char16_t kLoneLF = 0xE00A;

// The memo's lines: its text, split and joined by the memo's own rules.
class MemoLines : public TStrings {
 public:
  explicit MemoLines(TMemo& memo) : memo_(memo) {}
  int Count() const override { return static_cast<int>(SplitLines(memo_.Text()).size()); }
  std::string Get(int index) const override {
    const auto lines = SplitLines(memo_.Text());
    if (index < 0 || index >= static_cast<int>(lines.size())) return {};
    return lines[static_cast<std::size_t>(index)];
  }
  void Clear() override { memo_.SetText(""); }
  void Add(const std::string& line) override {
    std::string text = memo_.Text();
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    memo_.SetText(text + line + "\r\n");
  }
  std::string Text() const override { return memo_.Text(); }
  void SetText(const std::string& text) override { memo_.SetText(AdjustLineBreaks(text)); }

 private:
  TMemo& memo_;
};

}  // namespace

TMemo::TMemo(TComponent* owner)
    : TControl(owner, new QPlainTextEdit, true), lines_(std::make_unique<MemoLines>(*this)) {
  QPlainTextEdit* editor = Editor();
  editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  editor->setTabChangesFocus(true);
}

TMemo::~TMemo() = default;

QPlainTextEdit* TMemo::Editor() const { return static_cast<QPlainTextEdit*>(Widget()); }

std::string TMemo::Text() const {
  // The raw text keeps every character as set; its line breaks are U+2029.
  const QString raw = Editor()->document()->toRawText();
  std::string text;
  text.reserve(static_cast<std::size_t>(raw.size()));
  for (const QChar c : raw) {
    const char16_t u = c.unicode();
    if (u == 0x2029 || u == 0x2028 || u == '\n') {
      text += "\r\n";
    } else if (u == kLoneCR) {
      text += '\r';
    } else if (u == kLoneLF) {
      text += '\n';
    } else {
      text += u < 0x100 ? static_cast<char>(u) : '?';
    }
  }
  return text;
}

void TMemo::SetText(const std::string& text) {
  if (text.size() > kMemoCapacity) throw Exception("Text exceeds memo capacity");
  QString editorText(static_cast<qsizetype>(text.size()), Qt::Uninitialized);
  qsizetype n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      editorText[n++] = QChar(u'\n');
      ++i;
    } else if (byte == '\r') {
      editorText[n++] = QChar(kLoneCR);
    } else if (byte == '\n') {
      editorText[n++] = QChar(kLoneLF);
    } else {
      editorText[n++] = QChar(static_cast<char16_t>(byte));
    }
  }
  editorText.truncate(n);
  Editor()->setPlainText(editorText);
}

void TMemo::SetWordWrap(bool wordWrap) {
  wordWrap_ = wordWrap;
  Editor()->setLineWrapMode(wordWrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

}  // namespace telwire
