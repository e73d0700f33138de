#include "Arguments.h"

#include <algorithm>

#include "Failure.h"

namespace telwire::cli {
namespace {

const OptionSpec* FindLong(const std::vector<OptionSpec>& options, const std::string& name) {
  const auto found = std::find_if(options.begin(), options.end(),
                                  [&](const OptionSpec& o) { return o.name == name; });
  return found == options.end() ? nullptr : &*found;
}

const OptionSpec* FindShort(const std::vector<OptionSpec>& options, char name) {
  const auto found = std::find_if(options.begin(), options.end(),
                                  [&](const OptionSpec& o) { return o.shortName == name; });
  return found == options.end() ? nullptr : &*found;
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
    const OptionSpec* option = nullptr;
    std::optional<std::string> inlineValue;
    if (word[1] == '-') {
      const std::size_t equals = word.find('=');
      option = FindLong(options, word.substr(2, equals == std::string::npos ? equals : equals - 2));
      if (equals != std::string::npos) inlineValue = word.substr(equals + 1);
    } else if (word.size() == 2) {
      option = FindShort(options, word[1]);
    }
    if (option == nullptr) throw UsageError("unknown option " + word);
    if (values_.count(option->name)) throw UsageError("--" + option->name + " given twice");
    if (!option->takesValue) {
      if (inlineValue) throw UsageError("--" + option->name + " takes no value");
      values_[option->name] = "";
    } else if (inlineValue) {
      values_[option->name] = *inlineValue;
    } else if (i + 1 < words.size()) {
      values_[option->name] = words[++i];
    } else {
      throw UsageError(word + " needs a value");
    }
  }
}

std::optional<std::string> Arguments::Value(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void Arguments::ExpectPositional(std::size_t count, const std::string& what) const {
  if (positional_.size() < count) throw UsageError("missing " + what);
  if (positional_.size() > count)
    throw UsageError("unexpected argument \"" + positional_[count] + "\"");
}

std::int64_t ParseNumber(const std::string& text, const std::string& what, std::int64_t first,
                         std::int64_t last) {
  const bool digits =
      !text.empty() && text.size() <= 18 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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
  if (text.find_first_of("\r\n") != std::string::npos)
    throw UsageError(what + " holds a line break");
}

}  // namespace telwire::cli
