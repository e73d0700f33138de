#pragma once
// The command line of one command, read against the command's table of options: long
// "--name VALUE" or "--name=VALUE", short "-o VALUE" or "-oVALUE", short flags bundled as curl
// takes them ("-fsSL", "-sSo FILE"), and positional arguments. The same table writes the
// options' part of the help, and the manual's options and the shells' completions are made
// from it (Reference.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telwire::cli {

/// What an option's value is, as the completions offer it.
enum class ValueKind {
  Text,  ///< anything (a name, a line, a number)
  File,  ///< a local file's name ("-" for standard input or output where the help says so)
};

/// An option that may not go with the one whose row names it, and why.
struct Exclusion {
  std::string name;  ///< its long name
  std::string why;   ///< said after "-o and -O: "
};

/// One option a command accepts: one row of its table.
struct OptionSpec {
  std::string name;         ///< the long name, without "--"
  char shortName = 0;       ///< 0 when there is none
  std::string value;        ///< the value's name in the help ("FILE"); empty when it takes none
  std::string help;         ///< what it does, for the help (lines joined by "\n")
  bool repeatable = false;  ///< may be given any number of times (-H, --to)
  ValueKind kind = ValueKind::Text;      ///< what the value is
  std::vector<Exclusion> excludes = {};  ///< the options it does not go with
  std::string more = {};                 ///< what the manual says beyond help
};

class Arguments {
 public:
  /// Parses the words after the command's name. Throws a usage Failure on an unknown option,
  /// a missing value, an option given twice that may be given once, or two that exclude each
  /// other. "--" ends the options;
  /// "-" alone is a positional argument (standard input or output).
  Arguments(const std::vector<std::string>& words, const std::vector<OptionSpec>& options);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  /// The option's value (its last, for a repeatable one), when it was given.
  std::optional<std::string> Value(const std::string& name) const;
  /// Every value of the option, in the order given.
  std::vector<std::string> Values(const std::string& name) const;
  /// The values of the options named, each with its option's name, in the order given: -o and
  /// -O pair with the URLs in the order they come, whichever of them each is.
  std::vector<std::pair<std::string, std::string>> InOrder(
      const std::vector<std::string>& names) const;
  /// The positional arguments, in order.
  const std::vector<std::string>& Positional() const { return positional_; }
  /// Exactly this many positional arguments, else a usage Failure naming what is expected.
  void ExpectPositional(std::size_t count, const std::string& what) const;

 private:
  void Take(const OptionSpec& option, const std::string& value);
  void RefuseExclusions(const std::vector<OptionSpec>& options) const;

  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::pair<std::string, std::string>> given_;  // every option, in order
  std::vector<std::string> positional_;
};

/// The options' part of a help text: one row each, "  -o, --output FILE   what it does".
std::string OptionsHelp(const std::vector<OptionSpec>& options);
/// How an option is named in a message: "-o", or "--continue" when it has no short name.
std::string OptionName(const OptionSpec& option);
/// The row of that long name, or nullptr.
const OptionSpec* FindOption(const std::vector<OptionSpec>& options, const std::string& name);

/// A decimal number from first to last, else a usage Failure naming the option or argument.
std::int64_t ParseNumber(const std::string& text, const std::string& what, std::int64_t first,
                         std::int64_t last);
/// A port, 1 to 65535.
std::uint16_t ParsePort(const std::string& text);
/// A usage Failure when the text holds CR or LF, which would add lines of its own, or NUL.
void RefuseLineBreaks(const std::string& text, const std::string& what);

}  // namespace telwire::cli
