#include "Failure.h"

#include <telwire/CommandDialogue.h>

namespace telwire::cli {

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
