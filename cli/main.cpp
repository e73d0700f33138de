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
#include "Failure.h"
#include "Interruption.h"

namespace {

using telwire::cli::AllCommands;
using telwire::cli::Arguments;
using telwire::cli::Command;
using telwire::cli::ExitStatus;
using telwire::cli::Failure;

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

int Report(const std::string& prefix, const std::string& message, ExitStatus status) {
  std::cerr << prefix << ": " << telwire::VisibleBytes(telwire::cli::BoundedMessage(message))
            << "\n";
  return static_cast<int>(status);
}

int RunCommand(const Command& command, const std::vector<std::string>& words) {
  const std::string prefix = "telwire " + command.name;
  try {
    const Arguments arguments(words, telwire::cli::OptionsOf(command));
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
    return Report(prefix, "out of memory", ExitStatus::Internal);
  } catch (const telwire::Exception& error) {
    return Report(prefix, error.Message(), ExitStatus::Internal);
  } catch (const std::exception& error) {
    return Report(prefix, error.what(), ExitStatus::Internal);
  }
}

// telwire help [COMMAND]
int RunHelp(const std::vector<std::string>& words, const std::vector<Command>& commands) {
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

}  // namespace

int main(int argc, char** argv) {
  telwire::cli::CleanUpOnSignals();
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  if (words.empty()) {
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
  if (const Command* command = telwire::cli::FindCommand(commands, name))
    return RunCommand(*command, std::vector<std::string>(words.begin() + 1, words.end()));
  Report("telwire", "unknown command \"" + name + "\"", ExitStatus::Usage);
  std::cerr << "Try 'telwire --help'.\n";
  return static_cast<int>(ExitStatus::Usage);
}
