// telwire: every client of the library from a shell.
#include <telwire/Exception.h>
#include <telwire/Transcript.h>
#include <telwire/Version.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "Command.h"
#include "CommandUrl.h"
#include "Failure.h"
#include "Interruption.h"

namespace {

using telwire::cli::AllCommands;
using telwire::cli::Arguments;
using telwire::cli::Command;
using telwire::cli::ExitStatus;
using telwire::cli::Failure;

// The command lines come from AllCommands, so a command added there shows up here by itself; the
// paragraph on -v names its commands by hand.
std::string GeneralHelp() {
  std::string text = "Usage: telwire COMMAND [options] ...\n\nCommands:\n";
  for (const Command& c : AllCommands()) text += "  telwire " + c.synopsis + "\n";
  text +=
      "\n'telwire help COMMAND' (or 'telwire COMMAND --help') tells more of each. get, mail,\n"
      "put, fetch and mailbox take -v (--trace), which explains the dialogue on standard error\n"
      "as it happens. The host of a URL is a name, an IPv4 address or an IPv6 address in\n"
      "brackets (http://[::1]/). The manual: man telwire.\n\n";
  text += "Environment: TELWIRE_PASSWORD, the password of a login (never on the command line).\n\n";
  return text + telwire::cli::StatusesHelp();
}

// Hands the status back as an int, so that a catch block can report and return in one statement.
// It writes to standard error, which keeps messages out of a command's output.
int Report(const std::string& prefix, const std::string& message, ExitStatus status) {
  std::cerr << prefix << ": " << telwire::VisibleBytes(telwire::cli::BoundedMessage(message))
            << "\n";
  return static_cast<int>(status);
}

int RunCommand(const Command& command, const std::vector<std::string>& words) {
  const std::string prefix = "telwire " + command.name;
  try {
    // Built within the try, so that a Failure thrown while reading the options is reported under
    // the command's name like one from the run itself.
    const Arguments arguments(words, telwire::cli::OptionsOf(command));
    // Asked before run, so a --help among other options prints the help and starts no transfer.
    if (arguments.Has("help")) {
      std::cout << telwire::cli::CommandHelp(command);
      return 0;
    }
    command.run(arguments);
    return 0;
  } catch (const Failure& failure) {
    const int status = Report(prefix, failure.what(), failure.status());
    if (failure.status() == ExitStatus::Usage)
      std::cerr << "Try 'telwire " << command.name << " --help'.\n";
    return status;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is a std::exception, so its handler must stand before the general one to be
    // reached.
    return Report(prefix, "out of memory", ExitStatus::Internal);
  } catch (const telwire::Exception& error) {
    return Report(prefix, error.Message(), ExitStatus::Internal);
  } catch (const std::exception& error) {
    return Report(prefix, error.what(), ExitStatus::Internal);
  }
}

// telwire help [COMMAND]
int RunHelp(const std::vector<std::string>& words, const std::vector<Command>& commands) {
  // words[0] is the "help", "--help" or "-h" itself, so one word means no command was named, and
  // "telwire --help get" works like "telwire help get".
  if (words.size() == 1) {
    std::cout << GeneralHelp();
    return 0;
  }
  if (words.size() > 2) {
    std::cerr << "telwire help: one command at a time\nTry 'telwire --help'.\n";
    return static_cast<int>(ExitStatus::Usage);
  }
  const Command* command = telwire::cli::FindCommand(commands, words[1]);
  if (command == nullptr) {
    Report("telwire help", "no command \"" + words[1] + "\"", ExitStatus::Usage);
    std::cerr << "Try 'telwire --help'.\n";
    return static_cast<int>(ExitStatus::Usage);
  }
  std::cout << telwire::cli::CommandHelp(*command);
  return 0;
}

// An http or https URL where a command's name should be: curl's habit of naming only the URL.
bool IsHttpUrl(const std::string& word) {
  if (word.rfind("http://", 0) != 0 && word.rfind("https://", 0) != 0) return false;
  try {
    telwire::cli::ParseUrl(word, {{"http", 80}, {"https", 443}});
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// What a word that is no command's name was likely meant as, or "" (the word itself is not
// repeated: it may be long, and it is told on the line before).
std::string LikelyMeant(const std::string& word) {
  const std::size_t colon = word.find("://");
  if (colon != std::string::npos) {
    const std::string scheme = word.substr(0, colon);
    if (scheme == "ftp" || scheme == "ftps") return "telwire fetch URL";
    if (scheme == "smtp" || scheme == "smtps") return "telwire mail URL --from A --to B";
    if (scheme == "pop3" || scheme == "pop3s") return "telwire mailbox URL";
    // Any other scheme lands here, including an http URL that IsHttpUrl could not parse.
    return "telwire get URL";
  }
  // An option given first: "-v" brings "telwire get -v ... URL". This hint does repeat the word,
  // hence the limit of 39 characters; a lone "-" gets none.
  if (word.size() > 1 && word[0] == '-' && word.size() < 40)
    return "telwire get " + word + " ... URL";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  telwire::cli::CleanUpOnSignals();
  // Skips the program's name. With an argc of 0, min gives 0 and the range is empty instead of
  // running backwards.
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  if (words.empty()) {
    // The same text as --help, but on standard error and with the usage status, since nothing was
    // asked for.
    std::cerr << GeneralHelp();
    return static_cast<int>(ExitStatus::Usage);
  }
  const std::vector<Command> commands = AllCommands();
  const std::string& name = words[0];
  if (name == "--help" || name == "-h" || name == "help") return RunHelp(words, commands);
  if (name == "--version" || name == "-V") {
    std::cout << "telwire " TELWIRE_VERSION "\n";
    return 0;
  }
  // Command names are tried before URLs, and the name is taken off: the command sees only the
  // words after it.
  if (const Command* command = telwire::cli::FindCommand(commands, name))
    return RunCommand(*command, std::vector<std::string>(words.begin() + 1, words.end()));
  // "telwire URL [options]" is "telwire get URL [options]".
  if (IsHttpUrl(name)) return RunCommand(*telwire::cli::FindCommand(commands, "get"), words);
  Report("telwire", "unknown command \"" + name + "\"", ExitStatus::Usage);
  if (const std::string meant = LikelyMeant(name); !meant.empty())
    std::cerr << "Did you mean '" << meant << "'?\n";
  std::cerr << "Try 'telwire --help'.\n";
  return static_cast<int>(ExitStatus::Usage);
}
