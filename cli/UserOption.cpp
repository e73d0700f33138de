/*
 * Describes the -u/--user option and settles the login name between it and the URL, where either
 * alone is enough.
 */
#include "UserOption.h"

#include "Failure.h"

namespace telwire::cli {

OptionSpec UserOption(const std::string& help) { return {"user", 'u', "NAME", help}; }

std::string UserFor(const Arguments& arguments, const Url& url) {
  const auto given = arguments.Value("user");
  if (!given) return url.user;
  if (given->find(':') != std::string::npos)
    throw UsageError(
        "a password never goes on the command line: give the user alone (-u NAME) "
        "and set TELWIRE_PASSWORD or type it");
  if (given->empty()) throw UsageError("-u: an empty user name");
  RefuseLineBreaks(*given, "--user");
  // The same name in both places passes; ParseUrl has decoded the URL's, so "a%20b@" agrees with
  // -u "a b".
  if (!url.user.empty() && url.user != *given)
    throw UsageError("the URL's user " + url.user + " is not --user's " + *given);
  return *given;
}

}  // namespace telwire::cli
