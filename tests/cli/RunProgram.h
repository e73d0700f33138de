#pragma once
// Runs the installed telwire program as a user would: its own session (no controlling
// terminal, so nothing can wait on a password prompt), given standard input, with standard
// output and error caught through pipes, or standard error on a pseudo-terminal.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telwire::test {

struct ProgramResult {
  int status = -1;  ///< the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

/// The environment changes of one run: a value sets the variable, nullopt removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

/// Runs the program with the arguments and waits for it to end; the input (of any size) is
/// written while the output is read. A directory given is the program's working directory.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = "", const Environment& environment = {},
                         const std::string& directory = "");

/// Runs it as RunProgram does, without input, and sends it SIGINT (Ctrl-C) once
/// interruptWhen (asked every 10 ms with what came so far) says so.
ProgramResult RunAndInterrupt(const std::string& program, const std::vector<std::string>& arguments,
                              const Environment& environment,
                              const std::function<bool(const ProgramResult&)>& interruptWhen);

/// What a run on a pseudo-terminal saw: everything the terminal received, and whether echo
/// was on before the program started, while it was asking and after it had ended.
struct TerminalRun {
  ProgramResult result;
  bool echoWhileAsking = true;
  bool echoAfter = false;
};
/// Runs it with its controlling terminal on a pseudo-terminal (standard input and output on
/// /dev/null), waits until the terminal has shown prompt, and sends SIGINT.
TerminalRun InterruptAtPrompt(const std::string& program, const std::vector<std::string>& arguments,
                              const Environment& environment, const std::string& prompt);

/// Runs it with standard error on a pseudo-terminal (standard input and output on /dev/null)
/// and gives everything the terminal received.
ProgramResult RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                            const Environment& environment = {});

/// The text of one of the process's files in /proc (cmdline, environ, maps); nullopt when it
/// cannot be read, as once the process has ended: any process may end while it is read.
std::optional<std::string> ProcessFile(pid_t pid, const std::string& name);

/// The running process of the program whose command line holds the word; 0 when there is none.
pid_t ProgramNaming(const std::string& program, const std::string& word);

}  // namespace telwire::test
