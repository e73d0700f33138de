#pragma once
// The command line of one command: its options (long "--name VALUE" or "--name=VALUE", short
// "-o VALUE") and its positional arguments, checked against the command's table of options.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telwire::cli {

/// One option a command accepts.
struct OptionSpec {
  std::string name;  ///< the long name, without "--"
  char shortName;    ///< 0 when there is none
  bool takesValue;
};

class Arguments {
 public:
  /// Parses the words after the command's name. Throws a usage Failure on an unknown option,
  /// a missing value or an option given twice. "--" ends the options.
  Arguments(const std::vector<std::string>& words, const std::vector<OptionSpec>& options);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  /// The option's value, when it was given.
  std::optional<std::string> Value(const std::string& name) const;
  /// The positional arguments, in order.
  const std::vector<std::string>& Positional() const { return positional_; }
  /// Exactly this many positional arguments, else a usage Failure naming what is expected.
  void ExpectPositional(std::size_t count, const std::string& what) const;

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

/// A decimal number from first to last, else a usage Failure naming the option or argument.
std::int64_t ParseNumber(const std::string& text, const std::string& what, std::int64_t first,
                         std::int64_t last);
/// A port, 1 to 65535.
std::uint16_t ParsePort(const std::string& text);
/// A usage Failure when the text holds CR or LF, which would add lines of its own.
void RefuseLineBreaks(const std::string& text, const std::string& what);

}  // namespace telwire::cli
