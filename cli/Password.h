#pragma once
// The password of a login: never from the command line, but from the environment variable
// TELWIRE_PASSWORD or, without it, typed at a prompt on the terminal with echo off.

#include <string>

namespace telwire::cli {

/// The password for user at host. Throws a usage Failure when TELWIRE_PASSWORD is not set and
/// there is no terminal to ask on, and when the password holds a line break.
std::string LoginPassword(const std::string& user, const std::string& host);

}  // namespace telwire::cli
