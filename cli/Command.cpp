#include "Command.h"

#include <unistd.h>

#include <algorithm>

#include "ClientCertificate.h"
#include "DatagramCommands.h"
#include "Failure.h"
#include "FtpCommands.h"
#include "HttpCommand.h"
#include "LocalFile.h"
#include "MailCommand.h"
#include "MailboxCommand.h"
#include "Password.h"

namespace telwire::cli {

std::vector<Command> AllCommands() {
  return {GetCommand(),       MailCommand(),      PutCommand(),           FetchCommand(),
          FtpRemoveCommand(), FtpRenameCommand(), FtpMakeFolderCommand(), MailboxCommand(),
          BroadcastCommand(), ListenCommand()};
}

const Command* FindCommand(const std::vector<Command>& commands, const std::string& name) {
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const Command& c) { return c.name == name; });
  return found == commands.end() ? nullptr : &*found;
}

OptionSpec HelpOption() { return {"help", 'h', "", "show the command's help"}; }

std::vector<OptionSpec> OptionsOf(const Command& command) {
  std::vector<OptionSpec> options = command.options;
  options.push_back(HelpOption());
  return options;
}

std::string CommandHelp(const Command& command) {
  // The statuses are listed once, by the general help and the manual.
  return "Usage: telwire " + command.synopsis + " [options]\n\n" + command.description +
         "\nOptions:\n" + OptionsHelp(OptionsOf(command)) +
         "\nExit status: 0 on success; 'telwire --help' and 'man telwire' list the others.\n";
}

namespace {

std::vector<OptionSpec> WithClientCertificate(std::vector<OptionSpec> options) {
  for (OptionSpec& row : ClientCertificateOptions()) options.push_back(std::move(row));
  return options;
}

}  // namespace

std::vector<OptionSpec> DialogueOptions() {
  return WithClientCertificate(
      {{"trace",
        'v',
        "",
        "explain the dialogue on standard error as it happens",
        false,
        ValueKind::Text,
        {},
        "every line sent and received, with what it means and the RFC rule it follows"},
       {"cacert", 0, "FILE", "trust the CA certificates of FILE (PEM) besides the system's", false,
        ValueKind::File}});
}

std::vector<OptionSpec> QuietOptions() {
  return {{"silent", 's', "", "draw no progress line (failures are still told)"},
          {"show-error", 'S', "", "tell failures with -s (as they always are: for curl's habit)"}};
}

std::vector<OptionSpec> WithCommonOptions(std::vector<OptionSpec> options) {
  for (const auto& more : {QuietOptions(), DialogueOptions()})
    options.insert(options.end(), more.begin(), more.end());
  return options;
}

bool ShowsProgress(const Arguments& arguments) {
  // The trace writes to standard error as well and would be mixed up with the line; a pipe or file
  // there gets no line either.
  return !arguments.Has("silent") && !arguments.Has("trace") && ::isatty(STDERR_FILENO);
}

Security SecurityOf(bool implicitTls, bool upgrade) {
  // Implicit TLS wins when both are set, as the connection is then encrypted before an upgrade
  // could be asked for.
  if (implicitTls) return Security::Implicit;
  return upgrade ? Security::Upgrade : Security::Plain;
}

TlsOptions TlsFor(const Arguments& arguments) {
  TlsOptions options;
  AddClientCertificate(arguments, options);
  const auto file = arguments.Value("cacert");
  if (!file) return options;
  LocalFile::OpenForReading(*file);  // closed at once: OpenSSL reads it itself
  // A file that trusts nothing is the user's mistake, told before anything is sent.
  if (const std::string failure = CaFileFailure(*file); !failure.empty())
    throw Failure(ExitStatus::LocalFile, failure);
  options.caFile = *file;
  return options;
}

Failure StepFailure(const Outcome& outcome, const Url& url, const std::string& step) {
  switch (outcome.kind) {
    case OutcomeKind::HostNotFound:
    case OutcomeKind::ConnectionRefused:
    case OutcomeKind::Unreachable:
    case OutcomeKind::ConnectTimedOut:
      return Failure(StatusOf(outcome.kind), "cannot connect to " + Endpoint(url) + ": " +
                                                 std::string(OutcomeKindName(outcome.kind)));
    case OutcomeKind::NoSecureConnection:
    case OutcomeKind::HandshakeFailed:
    case OutcomeKind::UpgradeRefused: return NoSecureConnection(outcome);
    case OutcomeKind::RefusedByServer:
      if (!outcome.serverReply.empty())
        return Failure(ExitStatus::Refused,
                       step + ": the server answered \"" + outcome.serverReply + "\"");
      break;
    default: break;
  }
  return FailureOf(outcome, step);
}

Failure NoSecureConnection(const Outcome& outcome) {
  return Failure(StatusOf(outcome.kind), "no secure connection: " + outcome.message);
}

Login LoginFor(const Url& url) {
  // Checked first, so that a bad user name is refused before LoginPassword is called for it.
  RefuseLineBreaks(url.user, "the user name");
  return {url.user, LoginPassword(url.user, HostInUrl(url))};
}

}  // namespace telwire::cli
