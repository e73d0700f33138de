#include "Command.h"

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
  return {GetCommand(),     MailCommand(),      PutCommand(),   FetchCommand(),
          MailboxCommand(), BroadcastCommand(), ListenCommand()};
}

void RequireClientPort(const Url& url, std::uint16_t port, const std::string& protocol) {
  if (url.port != port) {
    throw UsageError("port " + std::to_string(url.port) + ": the " + protocol +
                     " client speaks on port " + std::to_string(port) + " only");
  }
}

TlsOptions TlsFor(const Arguments& arguments) {
  const auto file = arguments.Value("cacert");
  if (!file) return {};
  LocalFile::OpenForReading(*file);  // closed at once: OpenSSL reads it itself
  return {*file};
}

Failure NoSecureConnection(const std::string& reason) {
  return Failure(ExitStatus::Tls, "no secure connection: " + reason);
}

Login LoginFor(const Url& url) {
  RefuseLineBreaks(url.user, "the user name");
  return {url.user, LoginPassword(url.user, HostInUrl(url))};
}

}  // namespace telwire::cli
