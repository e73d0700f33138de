#include "Failure.h"

#include <telwire/CommandDialogue.h>

namespace telwire::cli {
namespace {

// The texts the dialogue leaves as the last reply when the connection itself failed.
bool NamesConnectionFailure(const std::string& lastReply) {
  for (const ConnectionFailure failure :
       {ConnectionFailure::TimedOut, ConnectionFailure::TooSlow, ConnectionFailure::Broken}) {
    if (lastReply == ConnectionFailureText(failure)) return true;
  }
  return false;
}

}  // namespace

Failure ServerFailure(const std::string& step, const std::string& lastReply) {
  if (lastReply.empty())
    return Failure(ExitStatus::Broken, step + ": the server closed the connection without a reply");
  if (NamesConnectionFailure(lastReply))
    return Failure(ExitStatus::Broken, step + ": " + lastReply);
  return Failure(ExitStatus::Refused, step + ": the server answered \"" + lastReply + "\"");
}

}  // namespace telwire::cli
