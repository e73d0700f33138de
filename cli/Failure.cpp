#include "Failure.h"

namespace telwire::cli {
namespace {

struct StatusRow {
  ExitStatus status;
  const char* meaning;
};

// One row each, in the order of their numbers.
constexpr StatusRow kStatusRows[] = {
    {ExitStatus::Success, "success"},
    {ExitStatus::Internal, "an unforeseen error inside this program"},
    {ExitStatus::Usage, "usage: a malformed command line, URL, port or number, an unknown scheme"},
    {ExitStatus::LocalFile,
     "local: a file cannot be read or written, or a port cannot be listened on"},
    {ExitStatus::CannotConnect,
     "cannot connect: nobody answers on the port (refused), or no route to the host"},
    {ExitStatus::Refused,
     "refused: the server answered with a refusal (its reply is shown), or with get -f\n"
     "     an HTTP status of 400 or more"},
    {ExitStatus::Tls,
     "no secure connection: the certificate did not verify, or the TLS upgrade failed"},
    {ExitStatus::Broken,
     "the connection broke off, timed out or went too slow before the work was done"},
    {ExitStatus::HostNotFound, "cannot connect: the host's name is unknown (no address for it)"},
    {ExitStatus::ConnectTimedOut, "cannot connect: the connect timed out (10 s)"},
};

struct KindRow {
  OutcomeKind kind;
  ExitStatus status;
};

// Every kind of the library's outcomes and the status it ends the program with.
constexpr KindRow kKindRows[] = {
    {OutcomeKind::Ok, ExitStatus::Success},
    {OutcomeKind::BadInput, ExitStatus::Usage},
    {OutcomeKind::HostNotFound, ExitStatus::HostNotFound},
    {OutcomeKind::ConnectionRefused, ExitStatus::CannotConnect},
    {OutcomeKind::Unreachable, ExitStatus::CannotConnect},
    {OutcomeKind::ConnectTimedOut, ExitStatus::ConnectTimedOut},
    {OutcomeKind::NoSecureConnection, ExitStatus::Tls},
    {OutcomeKind::RefusedByServer, ExitStatus::Refused},
    {OutcomeKind::TimedOut, ExitStatus::Broken},
    {OutcomeKind::TooSlow, ExitStatus::Broken},
    {OutcomeKind::BrokeOff, ExitStatus::Broken},
    // Too much from the server, or an answer that breaks its protocol, is the server's doing,
    // as a refusal is.
    {OutcomeKind::TooMuch, ExitStatus::Refused},
    {OutcomeKind::BadReply, ExitStatus::Refused},
    {OutcomeKind::LocalFile, ExitStatus::LocalFile},
};

// The most of a message one line shows, and what of it a longer one keeps before and after the
// bytes not shown.
constexpr std::size_t kLongestMessage = 480;
constexpr std::size_t kKeptStart = 240;
constexpr std::size_t kKeptEnd = 160;

// A cut at "at" moved back off the middle of a UTF-8 sequence (never onto its continuation).
std::size_t CharacterStart(const std::string& text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string BoundedMessage(const std::string& message) {
  if (message.size() <= kLongestMessage) return message;
  const std::size_t startEnd = CharacterStart(message, kKeptStart);
  const std::size_t endStart = CharacterStart(message, message.size() - kKeptEnd);
  return message.substr(0, startEnd) + "... (" + std::to_string(endStart - startEnd) +
         " bytes not shown) ..." + message.substr(endStart);
}

std::string StatusesHelp() {
  std::string text = "Exit status:\n";
  for (const StatusRow& row : kStatusRows)
    text += "  " + std::to_string(static_cast<int>(row.status)) + "  " + row.meaning + "\n";
  return text;
}

ExitStatus StatusOf(OutcomeKind kind) {
  for (const KindRow& row : kKindRows)
    if (row.kind == kind) return row.status;
  return ExitStatus::Internal;
}

Failure FailureOf(const Outcome& outcome, const std::string& step) {
  std::string message = (step.empty() ? "" : step + ": ") + outcome.message;
  // The reply explains a refusal; after a connection that broke, it would only confuse.
  const bool refusal = outcome.kind == OutcomeKind::RefusedByServer ||
                       outcome.kind == OutcomeKind::TooMuch ||
                       outcome.kind == OutcomeKind::BadReply;
  if (refusal && !outcome.serverReply.empty() &&
      outcome.message.find(outcome.serverReply) == std::string::npos)
    message += " (the server answered \"" + outcome.serverReply + "\")";
  return Failure(StatusOf(outcome.kind), message);
}

}  // namespace telwire::cli
