#pragma once
// A command line run as a whole process, with its peak memory: the benchmarks that hold
// telwire's program against curl's run both this way.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "RealServer.h"

extern char** environ;

namespace telwire::bench {

/// Runs the command line through the shell under GNU time and gives its peak resident set in
/// KiB (measured by time: a process started from this one would begin at this one's size,
/// time's child starts small). A command that cannot start or fails ends the benchmark.
inline long RunWithPeak(const std::string& command, const std::string& peakFile) {
  const char* argv[] = {"/usr/bin/time", "-f",   "%M", "-o", peakFile.c_str(), "/bin/sh", "-c",
                        command.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start: %s\n", command.c_str());
    std::abort();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
  return std::stol(telwire::test::ReadFile(peakFile));
}

}  // namespace telwire::bench
