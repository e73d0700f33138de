#pragma once
// The program's reference, made from the commands' tables of options and the table of exit
// statuses, so that none of it can fall behind the program: the manual's synopsis, commands,
// options and statuses, the bash, zsh and fish completions, and the statuses' table of
// docs/cli.md. The build makes them with telwire_reference (ReferenceTool.cpp).

#include <string>

namespace telwire::cli {

/// The manual: the page with its marks (@SYNOPSIS@, @COMMANDS@, @OPTIONS@, @STATUSES@) each
/// replaced by its section's body in roff.
std::string ManualPage(const std::string& page);
/// The completion script of each shell: the commands, each command's options, and file names
/// for the options whose value is a file.
std::string BashCompletion();
std::string ZshCompletion();
std::string FishCompletion();
/// The exit statuses as a Markdown table.
std::string StatusesTable();

}  // namespace telwire::cli
