#pragma once
// The multi-line edit box and its line list.

#include <cstddef>
#include <memory>
#include <string>

#include "telwire/widgets/Control.h"
#include "telwire/widgets/Strings.h"

class QPlainTextEdit;

namespace telwire {

/// The most text a memo takes, in bytes, line breaks counted as CR LF. A larger text is refused
/// with "Text exceeds memo capacity". A fetched page arrives as one long line, and the editor lays
/// a wrapped line out at about 4 MiB a second (bench/bench_window): 4 MiB bounds the freeze of the
/// window to about a second, while a 10 MiB page would hold it for some 2.5 seconds.
inline constexpr std::size_t kMemoCapacity = 4u << 20;

/// A multi-line edit box. Through its line list a text comes in with every line-end form
/// (CR LF, lone CR, lone LF) made one line break; its own Text/SetText take the text as it is,
/// where only CR LF breaks a line. Either way the text goes out as lines joined by CR LF, with
/// a final CR LF only when it ends with a line break.
class TMemo : public TControl {
 public:
  explicit TMemo(TComponent* owner);
  ~TMemo() override;

  /// The memo's lines; their text form is the memo's text, set with every line end made CR LF.
  TStrings& Lines() { return *lines_; }
  std::string Text() const;
  /// Replaces the whole text as it is (a lone CR or LF stays a character); throws Exception "Text
  /// exceeds memo capacity" (the memo keeping its text) when it is longer than kMemoCapacity.
  void SetText(const std::string& text);
  bool WordWrap() const { return wordWrap_; }
  /// On: long lines wrap at the right edge. Off: they run on past it.
  void SetWordWrap(bool wordWrap);

 private:
  QPlainTextEdit* Editor() const;
  bool wordWrap_ = true;
  std::unique_ptr<TStrings> lines_;
};

}  // namespace telwire
