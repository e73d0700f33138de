#include "Failure.h"

#include <telwire/CommandDialogue.h>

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
     "cannot connect: the host is unknown or nobody answers on its port"},
    {ExitStatus::Refused, "refused: the server answered with a refusal (its reply is shown)"},
    {ExitStatus::Tls,
     "no secure connection: the certificate did not verify, or the TLS upgrade failed"},
    {ExitStatus::Broken,
     "the connection broke off, timed out or went too slow before the work was done"},
};

}  // namespace

std::string StatusesHelp() {
  std::string text = "Exit status:\n";
  for (const StatusRow& row : kStatusRows)
    text += "  " + std::to_string(static_cast<int>(row.status)) + "  " + row.meaning + "\n";
  return text;
}

bool IsServerReply(const std::string& lastReply) {
  // RFC 5321 4.2, RFC 959 4.2: a code of three digits; RFC 1939 3: "+OK" or "-ERR".
  const char first = lastReply.empty() ? '\0' : lastReply[0];
  return (first >= '0' && first <= '9') || first == '+' || first == '-';
}

Failure ServerFailure(const std::string& step, const std::string& lastReply) {
  if (lastReply.empty())
    return Failure(ExitStatus::Broken, step + ": the server closed the connection without a reply");
  if (IsServerReply(lastReply))
    return Failure(ExitStatus::Refused, step + ": the server answered \"" + lastReply + "\"");
  // The library's own words: too much from the server is its doing; anything else is what
  // became of the connection (it broke, timed out, went too slow, or was cut without TLS's
  // close_notify).
  return Failure(lastReply == kTooMuchReply ? ExitStatus::Refused : ExitStatus::Broken,
                 step + ": " + lastReply);
}

}  // namespace telwire::cli
