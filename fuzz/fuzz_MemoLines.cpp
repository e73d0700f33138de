// The memo's line-end rules: its own text comes back byte for byte; through its line list every
// line-end form becomes CR LF, no lone CR or LF is left, and the lines are those of the text.
// The plain line list follows the same rules. One offscreen memo for the whole run.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "telwire/widgets/Application.h"
#include "telwire/widgets/Form.h"
#include "telwire/widgets/Memo.h"
#include "telwire/widgets/Strings.h"

namespace {

telwire::TMemo* memo = nullptr;

bool HasLoneLineEnd(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  telwire::Application().Initialize(*argc, *argv);
  // The window system goes before the exit handlers destroy what it still refers to.
  std::atexit([] { telwire::Application().Shutdown(); });
  telwire::TForm* form = nullptr;
  telwire::Application().CreateForm(form);
  memo = new telwire::TMemo(form);
  memo->SetParent(form);
  // The first text laid out loads the fonts, which the platform keeps for the whole run.
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>("a\r\nb\rc\n"), 8);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = telwire::SplitLines(text);
  for (const auto& line : lines)
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();

  memo->SetText(text);
  if (memo->Text() != text) std::abort();

  memo->Lines().SetText(text);
  const std::string shown = memo->Lines().Text();
  if (HasLoneLineEnd(shown)) std::abort();
  if (telwire::SplitLines(shown) != lines) std::abort();
  if (memo->Lines().Count() != static_cast<int>(lines.size())) std::abort();
  for (int i = 0; i < memo->Lines().Count(); ++i)
    if (memo->Lines()[i] != lines[static_cast<std::size_t>(i)]) std::abort();

  telwire::TStringList list;
  list.SetText(text);
  if (list.Text() != Joined(lines)) std::abort();
  return 0;
}
