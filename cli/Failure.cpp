#include "Failure.h"

namespace telwire::cli {

Failure ServerFailure(const std::string& step, const std::string& lastReply) {
  if (lastReply.empty())
    return Failure(ExitStatus::Broken, step + ": the server closed the connection without a reply");
  return Failure(ExitStatus::Refused, step + ": the server answered \"" + lastReply + "\"");
}

}  // namespace telwire::cli
