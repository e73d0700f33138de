#pragma once
// One command of the program: its name, its help and options, and what it does.

#include <telwire/Tls.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Failure.h"
#include "Url.h"

namespace telwire::cli {

struct Command {
  std::string name;
  std::string synopsis;  ///< "get URL [-o FILE] [-H LINE]"
  std::string help;      ///< what it does and its options, for --help
  std::vector<OptionSpec> options;
  void (*run)(const Arguments& arguments);
};

/// The commands, in the order --help lists them.
std::vector<Command> AllCommands();

/// A usage Failure unless the URL names the one port the library's client speaks on.
void RequireClientPort(const Url& url, std::uint16_t port, const std::string& protocol);
/// What a secure connection trusts besides the default store: the file of --cacert, which must
/// be readable (else a local-file Failure).
TlsOptions TlsFor(const Arguments& arguments);
/// The Failure of a connection whose TLS could not be had; the reason is the library's.
Failure NoSecureConnection(const std::string& reason);
/// The user's login at host: the password from TELWIRE_PASSWORD or the terminal.
struct Login {
  std::string user;
  std::string password;
};
Login LoginFor(const Url& url);

}  // namespace telwire::cli
