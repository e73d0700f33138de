/*
 * Writes the manual's sections, three shells' completion scripts and the table of exit statuses as
 * text, from the tables that AllCommands, OptionsOf and Statuses give. The public functions walk
 * those tables and join the pieces, while the small helpers above them each put one piece of text
 * into the form its reader needs: roff, zsh, fish or a quoted shell word. No state is kept between
 * calls, so each call builds its tables again. Text must be escaped once, for the reader it goes
 * to.
 */
#include "Reference.h"

#include <telwire/AsciiText.h>

#include <algorithm>
#include <map>
#include <vector>

#include "Command.h"
#include "Failure.h"

namespace telwire::cli {
namespace {

// The rows every command (or every command of a dialogue) shares: the manual gives them once.
std::vector<OptionSpec> SharedOptions() {
  std::vector<OptionSpec> options = WithCommonOptions({});
  options.push_back(HelpOption());
  return options;
}

// Goes by the name alone, so a command's own row under a shared name is left out of that command's
// section. The table is a temporary: the pointer found in it may be compared with null but not
// kept.
bool IsShared(const OptionSpec& option) {
  return FindOption(SharedOptions(), option.name) != nullptr;
}

// The help's lines as one: the help breaks them for the terminal, the manual and the shells
// fill their own.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The help's fragment as a sentence: a capital first and a full stop last.
std::string Sentence(const std::string& fragment) {
  std::string text = OneLine(fragment);
  // An empty text has no first or last character to look at, so it leaves before text[0] and
  // back().
  if (text.empty()) return text;
  text[0] = UpperCase(text[0]);
  if (text.back() != '.') text += '.';
  return text;
}

// Text for roff: a backslash and a minus as roff writes them, and no control line made of it.
std::string Roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // roff takes a line that starts with "." or "'" as a request. The zero-width \& in front makes
  // ".netrc" plain text again. Only the start of the whole text is guarded, so line breaks have to
  // be gone before this, as OneLine sees to.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Ends in \fR, the roman font, and not in the font before it, so it can't be nested inside another
// font change.
std::string Bold(const std::string& text) { return "\\fB" + Roff(text) + "\\fR"; }

// "\fB\-o\fR, \fB\-\-output\fR \fIFILE\fR", as the help's row names the option.
std::string ManualHead(const OptionSpec& option) {
  std::string head = option.shortName ? Bold(std::string("-") + option.shortName) + ", " : "";
  head += Bold("--" + option.name);
  if (!option.value.empty()) head += " \\fI" + Roff(option.value) + "\\fR";
  return head;
}

// The commands that have the option, when not every one has it: " For get, put.".
std::string CommandsWith(const OptionSpec& option) {
  const std::vector<Command> commands = AllCommands();
  std::string names;
  std::size_t count = 0;
  for (const Command& command : commands) {
    // OptionsOf makes the command's full table, so a row it shares with the others is found here
    // as well.
    if (FindOption(OptionsOf(command), option.name) == nullptr) continue;
    names += (names.empty() ? "" : ", ") + command.name;
    ++count;
  }
  return count == commands.size() ? "" : " For " + names + ".";
}

// The table is the one the option's exclusions are looked up in; an exclusion whose option the
// table lacks is left out of the text.
std::string ManualOption(const OptionSpec& option, const std::vector<OptionSpec>& table,
                         const std::string& forCommands) {
  std::string text = Sentence(option.help);
  if (!option.more.empty()) text += " " + Sentence(option.more);
  for (const Exclusion& excluded : option.excludes)
    if (const OptionSpec* other = FindOption(table, excluded.name))
      text += " Not with " + OptionName(*other) + ": " + OneLine(excluded.why) + ".";
  // .TP takes the next line as the tag and what follows as the indented text, so the head needs a
  // line of its own.
  return ".TP\n" + ManualHead(option) + "\n" + Roff(text + forCommands) + "\n";
}

std::string ManualSynopsis() {
  std::string text;
  for (const Command& command : AllCommands()) {
    // The synopsis begins with the command's name, which is already in the bold part: "get URL"
    // leaves "URL", and one without a space leaves nothing.
    const std::size_t space = command.synopsis.find(' ');
    const std::string rest = space == std::string::npos ? "" : command.synopsis.substr(space + 1);
    text +=
        Bold("telwire " + command.name) + " \\fI" + Roff(rest) + "\\fR [\\fIoptions\\fR]\n.br\n";
  }
  return text + Bold("telwire help") + " [\\fICOMMAND\\fR]\n";
}

std::string ManualCommands() {
  std::string text;
  for (const Command& command : AllCommands())
    text += ".TP\n.B " + command.name + "\n" + Roff(OneLine(command.description)) + "\n";
  return text;
}

std::string ManualOptions() {
  std::string text = ".SS Shared by the commands\n";
  const std::vector<OptionSpec> shared = SharedOptions();
  for (const OptionSpec& option : shared)
    text += ManualOption(option, shared, Roff(CommandsWith(option)));
  for (const Command& command : AllCommands()) {
    const std::vector<OptionSpec> options = OptionsOf(command);
    // A command with no rows of its own gets no heading, which would stand over an empty section.
    if (std::all_of(options.begin(), options.end(), IsShared)) continue;
    text += ".SS " + command.name + "\n";
    for (const OptionSpec& option : options)
      if (!IsShared(option)) text += ManualOption(option, options, "");
  }
  return text;
}

std::string ManualStatuses() {
  std::string text;
  for (const auto& [status, meaning] : Statuses())
    text += ".TP\n.B " + std::to_string(status) + "\n" + Roff(Sentence(meaning)) + "\n";
  return text;
}

// Leaves out "help", which is no row of AllCommands; the scripts add it where it may be typed.
std::string CommandNames() {
  std::string names;
  for (const Command& command : AllCommands()) names += (names.empty() ? "" : " ") + command.name;
  return names;
}

// The option's forms as the shells spell them: "-o --output", "--continue".
std::vector<std::string> Forms(const OptionSpec& option) {
  std::vector<std::string> forms;
  // A short form is two characters long, and a long one is longer; ZshSpecs tells them apart by
  // that.
  if (option.shortName) forms.push_back(std::string("-") + option.shortName);
  forms.push_back("--" + option.name);
  return forms;
}

// Inside single quotes the shells differ on how a quote is written, so the caller says how. For
// zsh, "don't" becomes 'don'\''t', which closes the quotes, adds an escaped one and opens them
// again; for fish it becomes 'don\'t'.
std::string Quoted(const std::string& text, const std::string& quoteEscaped) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? quoteEscaped : std::string(1, c);
  return out + "'";
}

// A zsh _arguments explanation: brackets and backslashes escaped.
std::string ZshText(const std::string& text) {
  std::string out;
  for (const char c : OneLine(text)) {
    // A bare "]" in the help would end the bracketed explanation too early.
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The options that exclude this one or that it excludes: an exclusion goes both ways.
std::vector<const OptionSpec*> Excluded(const OptionSpec& option,
                                        const std::vector<OptionSpec>& table) {
  // The pointers lead into the table, which must outlive the result.
  std::vector<const OptionSpec*> excluded;
  for (const Exclusion& exclusion : option.excludes)
    if (const OptionSpec* other = FindOption(table, exclusion.name)) excluded.push_back(other);
  // The second search finds exclusions written only in the other option's row, so a table needs to
  // state each pair once.
  for (const OptionSpec& other : table)
    for (const Exclusion& exclusion : other.excludes)
      if (exclusion.name == option.name) excluded.push_back(&other);
  return excluded;
}

// One _arguments description per form: "(-O --remote-name -o --output)-o+[what it
// does]:FILE:_files".
std::string ZshSpecs(const OptionSpec& option, const std::vector<OptionSpec>& table) {
  std::string excluded;
  // The option's own forms come first, so that after -o neither -o nor --output is offered again.
  if (!option.repeatable)
    for (const std::string& form : Forms(option)) excluded += (excluded.empty() ? "" : " ") + form;
  for (const OptionSpec* other : Excluded(option, table))
    for (const std::string& form : Forms(*other)) excluded += " " + form;
  std::string descriptions;
  for (const std::string& form : Forms(option)) {
    // A "*" in place of the list lets the option be given more than once.
    std::string description = (option.repeatable ? "*" : "(" + excluded + ")") + form;
    // "+" lets the value follow a short form in the same word or the next one; "=" does so for a
    // long form, with an equals sign between.
    if (!option.value.empty()) description += form.size() == 2 ? "+" : "=";
    description += "[" + ZshText(option.help) + "]";
    if (!option.value.empty())
      description += ":" + option.value + ":" + (option.kind == ValueKind::File ? "_files" : " ");
    descriptions += " \\\n        " + Quoted(description, "'\\''");
  }
  return descriptions;
}

std::string FishText(const std::string& text) {
  std::string out;
  // Backslashes are doubled before Quoted adds its own in front of quotes; the other way round,
  // those would be doubled too.
  for (const char c : OneLine(text)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return Quoted(out, "\\'");
}

}  // namespace

std::string ManualPage(const std::string& page) {
  const std::map<std::string, std::string> sections = {{"@SYNOPSIS@", ManualSynopsis()},
                                                       {"@COMMANDS@", ManualCommands()},
                                                       {"@OPTIONS@", ManualOptions()},
                                                       {"@STATUSES@", ManualStatuses()}};
  std::string text = page;
  for (const auto& [mark, body] : sections) {
    // The mark is replaced together with its line break, since each body ends with one. Only the
    // first such mark is filled, and a page without it is left as it is.
    const std::size_t at = text.find(mark + "\n");
    if (at != std::string::npos) text.replace(at, mark.size() + 1, body);
  }
  return text;
}

std::string BashCompletion() {
  std::string options, files;
  for (const Command& command : AllCommands()) {
    std::string all, valuesAreFiles;
    for (const OptionSpec& option : OptionsOf(command))
      for (const std::string& form : Forms(option)) {
        all += (all.empty() ? "" : " ") + form;
        // Each form has a space before it and the case line adds one at the end, giving " -o
        // --output ". The script looks for the previous word between spaces, so "-o" can't match
        // inside a longer option.
        if (option.kind == ValueKind::File && !option.value.empty()) valuesAreFiles += " " + form;
      }
    options +=
        "    " + command.name + ") options=\"" + all + "\" files=\"" + valuesAreFiles + " \" ;;\n";
  }
  // The script tests the previous word first: after an option that takes a file, file names are
  // offered even when the current word starts with "-". Where it offers nothing, "-o default"
  // falls back to file names.
  return "# bash completion for telwire, made from the program's table of options: the commands,\n"
         "# each command's options, file names for the options whose value is a file (and, by\n"
         "# the default, for the arguments).\n"
         "_telwire() {\n"
         "  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local commands=\"" +
         CommandNames() +
         "\" options files\n"
         "  if ((COMP_CWORD == 1)); then\n"
         "    mapfile -t COMPREPLY < <(compgen -W \"$commands help\" -- \"$current\")\n"
         "    return\n"
         "  fi\n"
         "  case ${COMP_WORDS[1]} in\n"
         "    help)\n"
         "      ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- "
         "\"$current\")\n"
         "      return ;;\n" +
         options +
         "    *) return ;;\n"
         "  esac\n"
         "  if [[ $files == *\" $previous \"* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -f -- \"$current\")\n"
         "  elif [[ $current == -* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$current\")\n"
         "  fi\n"
         "}\n"
         "complete -o default -F _telwire telwire\n";
}

std::string ZshCompletion() {
  std::string commands, cases;
  for (const Command& command : AllCommands()) {
    // _describe splits each entry at the colon into the word to offer and its description.
    commands += "    " + Quoted(command.name + ":" + command.synopsis, "'\\''") + "\n";
    const std::vector<OptionSpec> options = OptionsOf(command);
    // -s lets single-letter options be joined in one word.
    cases += "    " + command.name + ")\n      _arguments -s";
    for (const OptionSpec& option : options) cases += ZshSpecs(option, options);
    cases += " \\\n        '*:argument:_files' ;;\n";
  }
  // _arguments expects the command in the first word, so the script drops "telwire" from words and
  // lowers CURRENT to match. It saves the command's name before the shift, and in the help case a
  // CURRENT of 2 then means help's own argument.
  return "#compdef telwire\n"
         "# zsh completion for telwire, made from the program's table of options.\n"
         "_telwire() {\n"
         "  local -a commands=(\n" +
         commands +
         "    'help:help [COMMAND]'\n"
         "  )\n"
         "  if ((CURRENT == 2)); then\n"
         "    _describe command commands\n"
         "    return\n"
         "  fi\n"
         "  local command=${words[2]}\n"
         "  shift words\n"
         "  ((CURRENT--))\n"
         "  case $command in\n"
         "    help) ((CURRENT == 2)) && _describe command commands ;;\n" +
         cases +
         "  esac\n"
         "}\n"
         "_telwire \"$@\"\n";
}

std::string FishCompletion() {
  std::string text =
      "# fish completion for telwire, made from the program's table of options.\n"
      "set -l commands " +
      CommandNames() + " help\n";
  // The condition stands in double quotes so that fish puts the names in while it reads the
  // script; the local variable is gone by the time a completion runs.
  for (const Command& command : AllCommands())
    text += "complete -c telwire -n \"not __fish_seen_subcommand_from $commands\" -f -a " +
            command.name + " -d " + FishText(command.synopsis) + "\n";
  text +=
      "complete -c telwire -n \"not __fish_seen_subcommand_from $commands\" -f -a help -d "
      "'help [COMMAND]'\n"
      "complete -c telwire -n '__fish_seen_subcommand_from help' -f -a '" +
      CommandNames() + "'\n";
  for (const Command& command : AllCommands()) {
    for (const OptionSpec& option : OptionsOf(command)) {
      text += "complete -c telwire -n '__fish_seen_subcommand_from " + command.name + "'";
      if (option.shortName) text += std::string(" -s ") + option.shortName;
      text += " -l " + option.name;
      // -r -F asks for a value and offers files, -x asks for one without files, and an option
      // without a value gets neither.
      if (!option.value.empty()) text += option.kind == ValueKind::File ? " -r -F" : " -x";
      text += " -d " + FishText(option.help) + "\n";
    }
  }
  return text;
}

// telwire_reference's holds-statuses looks for this exact text in a file, so a change of even one
// space here makes that check fail until the file is changed too.
std::string StatusesTable() {
  std::string text = "| status | meaning |\n|---|---|\n";
  for (const auto& [status, meaning] : Statuses())
    text += "| " + std::to_string(status) + " | " + meaning + " |\n";
  return text;
}

}  // namespace telwire::cli
