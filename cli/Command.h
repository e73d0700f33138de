#pragma once
// One command of the program: its name, its arguments, what it does, its table of options
// (which both reads the command line and writes the help), and the function that runs it.

#include <telwire/Tls.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Arguments.h"
#include "CommandUrl.h"
#include "Failure.h"
#include "Password.h"

namespace telwire::cli {

struct Command {
  std::string name;
  std::string synopsis;     ///< its arguments, as the usage line shows them: "get URL"
  std::string description;  ///< what it does, for the help
  std::vector<OptionSpec> options;
  void (*run)(const Arguments& arguments);
};

/// The commands, in the order the help lists them.
std::vector<Command> AllCommands();
/// The command of that name, or nullptr.
const Command* FindCommand(const std::vector<Command>& commands, const std::string& name);
/// The row every command has: -h, --help.
OptionSpec HelpOption();
/// Every option of the command, with the one every command has (-h, --help) last.
std::vector<OptionSpec> OptionsOf(const Command& command);
/// The whole help of a command: usage, what it does, its options, and where the exit statuses
/// are listed.
std::string CommandHelp(const Command& command);

/// The rows every command of a dialogue has: -v/--trace and --cacert.
std::vector<OptionSpec> DialogueOptions();
/// -s/--silent and -S/--show-error, as curl has them.
std::vector<OptionSpec> QuietOptions();
/// The options given, then the quiet and the dialogue rows.
std::vector<OptionSpec> WithCommonOptions(std::vector<OptionSpec> options);
/// Whether the progress line may be drawn: not with -s or --trace.
bool ShowsProgress(const Arguments& arguments);

/// How a dialogue is secured: TLS from the first byte for the scheme that says so (smtps://,
/// pop3s://), an upgrade after the greeting when one is asked for, else none.
Security SecurityOf(bool implicitTls, bool upgrade);
/// What a secure connection trusts besides the default store: the file of --cacert, which must
/// be readable and hold a PEM certificate (else a local-file Failure, before any connect).
TlsOptions TlsFor(const Arguments& arguments);
/// The Failure of a failed step of a dialogue with the URL's server: a connect's kind as
/// "cannot connect to host:port: connection refused", no TLS as NoSecureConnection, a refusal with
/// the server's reply, anything else with the library's sentence; step names what was being done.
Failure StepFailure(const Outcome& outcome, const Url& url, const std::string& step);
/// The Failure of a connection whose TLS could not be had (NoSecureConnection, HandshakeFailed,
/// UpgradeRefused), with the kind's status; the reason is the library's.
Failure NoSecureConnection(const Outcome& outcome);
/// The user's login at host: the password from TELWIRE_PASSWORD or the terminal.
struct Login {
  std::string user;
  Secret password;
};
Login LoginFor(const Url& url);

}  // namespace telwire::cli
