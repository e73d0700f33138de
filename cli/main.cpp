// telwire: every client of the library from a shell.
#include <telwire/Exception.h>
#include <telwire/Transcript.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "Command.h"
#include "Failure.h"

namespace {

using telwire::cli::AllCommands;
using telwire::cli::Arguments;
using telwire::cli::Command;
using telwire::cli::ExitStatus;
using telwire::cli::Failure;

constexpr const char* kStatuses =
    "Exit status:\n"
    "  0  success\n"
    "  1  an unforeseen error inside this program\n"
    "  2  usage: a malformed command line, URL, port or number, an unknown scheme\n"
    "  3  a local file cannot be read or written\n"
    "  4  cannot connect: the host is unknown or nobody answers on its port\n"
    "  5  refused: the server answered with a refusal (its reply is shown)\n"
    "  6  no secure connection: the certificate did not verify, or the TLS upgrade failed\n"
    "  7  the connection broke off, timed out or went too slow before the work was done\n";

std::string GeneralHelp() {
  std::string text = "Usage: telwire COMMAND [options] ...\n\nCommands:\n";
  for (const Command& c : AllCommands()) text += "  telwire " + c.synopsis + "\n";
  text +=
      "\n'telwire COMMAND --help' tells more of each. get, mail, put, fetch and mailbox take\n"
      "--trace, which explains the dialogue on standard error as it happens. The host of a\n"
      "URL is a name, an IPv4 address or an IPv6 address in brackets (http://[::1]/).\n\n";
  text += "Environment: TELWIRE_PASSWORD, the password of a login (never on the command line).\n\n";
  return text + kStatuses;
}

std::string CommandHelp(const Command& command) {
  return "Usage: telwire " + command.synopsis + "\n\n" + command.help + "\n  -h, --help" +
         std::string(10, ' ') + "show this help\n\n" + kStatuses;
}

int Report(const std::string& prefix, const std::string& message, ExitStatus status) {
  std::cerr << prefix << ": " << telwire::VisibleBytes(message) << "\n";
  return static_cast<int>(status);
}

int RunCommand(const Command& command, const std::vector<std::string>& words) {
  const std::string prefix = "telwire " + command.name;
  try {
    std::vector<telwire::cli::OptionSpec> options = command.options;
    options.push_back({"help", 'h', false});
    const Arguments arguments(words, options);
    if (arguments.Has("help")) {
      std::cout << CommandHelp(command);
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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  if (words.empty()) {
    std::cerr << GeneralHelp();
    return static_cast<int>(ExitStatus::Usage);
  }
  const std::string& name = words[0];
  if (name == "--help" || name == "-h" || name == "help") {
    std::cout << GeneralHelp();
    return 0;
  }
  if (name == "--version") {
    std::cout << "telwire " TELWIRE_VERSION "\n";
    return 0;
  }
  for (const Command& command : AllCommands()) {
    if (command.name == name)
      return RunCommand(command, std::vector<std::string>(words.begin() + 1, words.end()));
  }
  std::cerr << "telwire: unknown command \"" << telwire::VisibleBytes(name)
            << "\"\nTry 'telwire --help'.\n";
  return static_cast<int>(ExitStatus::Usage);
}
