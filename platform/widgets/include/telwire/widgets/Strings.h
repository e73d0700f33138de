#pragma once
// Lists of text lines with their text form: the lines joined by CR LF.

#include <string>
#include <vector>

namespace telwire {

/// A list of lines. Its text form ends every line with CR LF; setting it splits at every
/// line-end form (CR LF, lone CR, lone LF), a final line end adding no empty line.
class TStrings {
 public:
  virtual ~TStrings() = default;
  /// The number of lines.
  virtual int Count() const = 0;
  /// Line index (from 0); an empty text when out of range.
  virtual std::string Get(int index) const = 0;
  std::string operator[](int index) const { return Get(index); }
  /// Removes every line.
  virtual void Clear() = 0;
  /// Appends one line.
  virtual void Add(const std::string& line) = 0;
  /// The text form: every line followed by CR LF.
  virtual std::string Text() const;
  /// Replaces every line with those of the text.
  virtual void SetText(const std::string& text);
};

/// A plain list of lines held in memory.
class TStringList : public TStrings {
 public:
  int Count() const override { return static_cast<int>(lines_.size()); }
  std::string Get(int index) const override;
  void Clear() override { lines_.clear(); }
  void Add(const std::string& line) override { lines_.push_back(line); }

 private:
  std::vector<std::string> lines_;
};

/// The lines of a text, split at CR LF, lone CR and lone LF; a final line end adds no line.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace telwire
