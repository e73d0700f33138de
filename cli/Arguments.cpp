#include "Arguments.h"

#include <telwire/AsciiText.h>

#include <algorithm>

#include "CommandUrl.h"
#include "Failure.h"

namespace telwire::cli {
namespace {

// The help's column where every option's text begins.
constexpr std::size_t kHelpColumn = 24;

const OptionSpec* FindShort(const std::vector<OptionSpec>& options, char name) {
  const auto found = std::find_if(options.begin(), options.end(),
                                  [&](const OptionSpec& o) { return o.shortName == name; });
  return found == options.end() ? nullptr : &*found;
}

std::string Shown(const OptionSpec& option) {
  // Four spaces stand where "-o, " would, so the long names line up in both cases.
  std::string text = option.shortName ? std::string("-") + option.shortName + ", " : "    ";
  text += "--" + option.name;
  if (!option.value.empty()) text += " " + option.value;
  return text;
}

}  // namespace

Arguments::Arguments(const std::vector<std::string>& words,
                     const std::vector<OptionSpec>& options) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const auto next = [&](const std::string& shown) -> std::string {
      if (i + 1 >= words.size()) throw UsageError(shown + " needs a value");
      return words[++i];
    };
    if (word[1] == '-') {
      const std::size_t equals = word.find('=');
      const OptionSpec* option =
          FindOption(options, word.substr(2, equals == std::string::npos ? equals : equals - 2));
      if (option == nullptr)
        throw UsageError("unknown option " + word.substr(0, std::min(equals, word.size())));
      if (option->value.empty() && equals != std::string::npos)
        throw UsageError("--" + option->name + " takes no value");
      Take(*option, option->value.empty()         ? ""
                    : equals != std::string::npos ? word.substr(equals + 1)
                                                  : next("--" + option->name));
      continue;
    }
    // Short options: flags may be bundled, and the first that takes a value takes the rest of
    // the word, or else the next word.
    for (std::size_t at = 1; at < word.size(); ++at) {
      const OptionSpec* option = FindShort(options, word[at]);
      if (option == nullptr) throw UsageError(std::string("unknown option -") + word[at]);
      if (option->value.empty()) {
        Take(*option, "");
        continue;
      }
      Take(*option,
           at + 1 < word.size() ? word.substr(at + 1) : next(std::string("-") + option->shortName));
      break;
    }
  }
  RefuseExclusions(options);
}

void Arguments::RefuseExclusions(const std::vector<OptionSpec>& options) const {
  if (Has("help")) return;  // the help is shown whatever else was given
  for (const OptionSpec& option : options) {
    if (!Has(option.name)) continue;
    for (const Exclusion& excluded : option.excludes) {
      const OptionSpec* other = FindOption(options, excluded.name);
      if (other != nullptr && Has(other->name))
        throw UsageError(OptionName(option) + " and " + OptionName(*other) + ": " + excluded.why);
    }
  }
}

void Arguments::Take(const OptionSpec& option, const std::string& value) {
  std::vector<std::string>& given = values_[option.name];
  if (!given.empty() && !option.repeatable) throw UsageError("--" + option.name + " given twice");
  given.push_back(value);
  given_.emplace_back(option.name, value);
}

std::vector<std::pair<std::string, std::string>> Arguments::InOrder(
    const std::vector<std::string>& names) const {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& given : given_)
    if (std::find(names.begin(), names.end(), given.first) != names.end()) values.push_back(given);
  return values;
}

std::optional<std::string> Arguments::Value(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  // An entry exists only once Take has put a value in it, so back() has something to return.
  return found->second.back();
}

std::vector<std::string> Arguments::Values(const std::string& name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>{} : found->second;
}

void Arguments::ExpectPositional(std::size_t count, const std::string& what) const {
  if (positional_.size() < count) throw UsageError("missing " + what);
  if (positional_.size() > count)
    throw UsageError("unexpected argument \"" + WithoutPassword(positional_[count]) + "\"");
}

const OptionSpec* FindOption(const std::vector<OptionSpec>& options, const std::string& name) {
  const auto found = std::find_if(options.begin(), options.end(),
                                  [&](const OptionSpec& o) { return o.name == name; });
  return found == options.end() ? nullptr : &*found;
}

std::string OptionName(const OptionSpec& option) {
  return option.shortName ? std::string("-") + option.shortName : "--" + option.name;
}

std::string OptionsHelp(const std::vector<OptionSpec>& options) {
  std::string text;
  for (const OptionSpec& option : options) {
    std::string row = "  " + Shown(option);
    // "  -o, --output FILE" is 19 characters and gets 5 spaces; a row of more than 22 would leave
    // less than two, so its help starts on the next line.
    row += row.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - row.size(), ' ')
                                         : "\n" + std::string(kHelpColumn, ' ');
    std::string help = option.help;
    // Indents the help's further lines to the same column. Without the ++end, find would stop at
    // the same line break for ever.
    for (std::size_t end = 0; (end = help.find('\n', end)) != std::string::npos; ++end)
      help.insert(end + 1, kHelpColumn, ' ');
    text += row + help + "\n";
  }
  return text;
}

std::int64_t ParseNumber(const std::string& text, const std::string& what, std::int64_t first,
                         std::int64_t last) {
  const bool digits =
      !text.empty() && text.size() <= 18 && std::all_of(text.begin(), text.end(), IsDigit);
  const std::int64_t value = digits ? std::stoll(text) : -1;
  if (!digits || value < first || value > last) {
    throw UsageError(what + " \"" + text + "\" is not a number from " + std::to_string(first) +
                     " to " + std::to_string(last));
  }
  return value;
}

std::uint16_t ParsePort(const std::string& text) {
  return static_cast<std::uint16_t>(ParseNumber(text, "port", 1, 65535));
}

void RefuseLineBreaks(const std::string& text, const std::string& what) {
  if (const std::string_view held = LineBreakHeld(text); !held.empty())
    throw UsageError(what + " holds " + std::string(held));
}

}  // namespace telwire::cli
