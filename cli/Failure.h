#pragma once
// How the program ends: one exit status per class of failure, and the failure that carries
// the status and its one line for standard error up to main.

#include <telwire/Outcome.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace telwire::cli {

enum class ExitStatus : int {
  Success = 0,
  Internal = 1,         ///< something this program did not foresee
  Usage = 2,            ///< a malformed command line, URL, port or number
  LocalFile = 3,        ///< a local file cannot be read or written, a port cannot be listened on
  CannotConnect = 4,    ///< nobody listens on the port, the network is unreachable, no socket
  Refused = 5,          ///< the server answered with a refusal
  Tls = 6,              ///< the server's certificate did not pass verification, or TLS would
                        ///< be left (a redirect to http)
  Broken = 7,           ///< the connection ended, or went silent, before the work was done
  HostNotFound = 8,     ///< the host's name gives no address
  ConnectTimedOut = 9,  ///< the connect did not complete in time
  TlsHandshake = 10,    ///< TLS could not be agreed with the server
  TlsUpgrade = 11,      ///< the server does not offer, or refuses, the upgrade to TLS
  BadEncoding = 12,     ///< a body's content coding is broken or cut short
};

/// Ends the command with the status; the message is the one line shown on standard error.
class Failure : public std::runtime_error {
 public:
  Failure(ExitStatus status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  ExitStatus status() const { return status_; }

 private:
  ExitStatus status_;
};

/// The statuses and what each means, as the general help lists them.
std::string StatusesHelp();
/// Each status's number and what it means, in order: the rows the help and the manual show.
std::vector<std::pair<int, std::string>> Statuses();

/// The message as its one line of standard error gives it: within bounds, it is as it stands; a
/// longer one (an argument of 100 KB echoed) keeps its start and its end, which say what failed
/// and why, and tells how many bytes between them are not shown.
std::string BoundedMessage(const std::string& message);

/// A usage failure: a bad command line.
inline Failure UsageError(const std::string& message) {
  return Failure(ExitStatus::Usage, message);
}

/// The status of an outcome's kind: one table for every command.
ExitStatus StatusOf(OutcomeKind kind);
/// The Failure of a failed outcome: its status, and step's words followed by the library's
/// sentence (and the server's reply, where the sentence does not give it).
Failure FailureOf(const Outcome& outcome, const std::string& step);

}  // namespace telwire::cli
