#pragma once
// One way to name a login in every command: -u/--user NAME, or the URL's "user@". The password
// never comes with it: TELWIRE_PASSWORD or the prompt gives it (Password.h).

#include <string>

#include "Arguments.h"
#include "CommandUrl.h"

namespace telwire::cli {

/// The row of -u/--user, with the command's own help.
OptionSpec UserOption(const std::string& help);

/// The user to log in as: --user's NAME, else the URL's; "" for none. Throws a usage Failure on
/// "NAME:PASSWORD" (a password never goes on the command line), a line break, or a --user and a
/// URL user that differ.
std::string UserFor(const Arguments& arguments, const Url& url);

}  // namespace telwire::cli
