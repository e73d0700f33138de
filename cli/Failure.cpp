#include "Failure.h"

namespace telwire::cli {
namespace {

// The help's width, and where a status's text begins.
constexpr std::size_t kHelpWidth = 79;
constexpr std::size_t kStatusColumn = 5;

// The text in lines of at most width bytes, each after indent; the first line's indent is the
// caller's.
std::string Wrapped(const std::string& text, std::size_t indent, std::size_t width) {
  std::string lines, line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      lines += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return lines + line + "\n";
}

struct StatusRow {
  ExitStatus status;
  const char* meaning;
};

// One row each, in the order of their numbers: the help, the manual and docs/cli.md show them.
constexpr StatusRow kStatusRows[] = {
    {ExitStatus::Success, "success"},
    {ExitStatus::Internal, "an unforeseen error inside this program"},
    {ExitStatus::Usage,
     "usage: a malformed command line, URL, port or number, an unknown scheme (with where to "
     "find help)"},
    {ExitStatus::LocalFile,
     "local: a file cannot be read or written, or a port cannot be listened on (the reason is "
     "shown)"},
    {ExitStatus::CannotConnect,
     "cannot connect: nobody answers on the port (connection refused), or no route to the host"},
    {ExitStatus::Refused,
     "refused: the server answered with a refusal (its reply is shown), sent too much, or broke "
     "its protocol; with get -f, an HTTP status of 400 or more"},
    {ExitStatus::Tls,
     "no secure connection: the server's certificate did not verify (the reason is shown), or "
     "going on would leave TLS (a redirect from https to http)"},
    {ExitStatus::Broken,
     "the connection broke off, timed out or went too slow before the work was done"},
    {ExitStatus::HostNotFound, "cannot connect: the host's name is unknown (host not found)"},
    {ExitStatus::ConnectTimedOut, "cannot connect: the connect timed out (10 s)"},
    {ExitStatus::TlsHandshake,
     "no secure connection: the TLS handshake failed (no protocol version or cipher in common, "
     "or no TLS at all)"},
    {ExitStatus::TlsUpgrade,
     "no secure connection: the server does not offer, or refuses, the upgrade to TLS "
     "(STARTTLS, STLS, AUTH TLS)"},
    {ExitStatus::BadEncoding,
     "bad content coding: with --compressed, the body's gzip, deflate, br or zstd coding is "
     "broken or cut short"},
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
    {OutcomeKind::HandshakeFailed, ExitStatus::TlsHandshake},
    {OutcomeKind::UpgradeRefused, ExitStatus::TlsUpgrade},
    {OutcomeKind::RefusedByServer, ExitStatus::Refused},
    {OutcomeKind::TimedOut, ExitStatus::Broken},
    {OutcomeKind::TooSlow, ExitStatus::Broken},
    {OutcomeKind::BrokeOff, ExitStatus::Broken},
    // Too much from the server, or an answer that breaks its protocol, is the server's doing,
    // as a refusal is.
    {OutcomeKind::TooMuch, ExitStatus::Refused},
    {OutcomeKind::BadReply, ExitStatus::Refused},
    {OutcomeKind::LocalFile, ExitStatus::LocalFile},
    {OutcomeKind::BadEncoding, ExitStatus::BadEncoding},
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
  for (const auto& [status, meaning] : Statuses())
    text += "  " + std::to_string(status) + "  " + Wrapped(meaning, kStatusColumn, kHelpWidth);
  return text;
}

std::vector<std::pair<int, std::string>> Statuses() {
  std::vector<std::pair<int, std::string>> rows;
  for (const StatusRow& row : kStatusRows)
    rows.emplace_back(static_cast<int>(row.status), row.meaning);
  return rows;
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
