#include "RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace telwire::test {
namespace {

// Merges the changes into the test's own environment and returns NAME=value strings. The map holds
// one entry per name, so an inherited A=1 with a change of A to 2 yields just A=2.
std::vector<std::string> Changed(const Environment& changes) {
  std::map<std::string, std::string> all;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    // Only the first equals sign splits, so A=b=c gives the value b=c; an entry without one is
    // kept with an empty value.
    all[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      all[name] = *value;
    else
      all.erase(name);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged until the
// program has started. The null pointer ends the list, as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reaps the child, waiting again when a signal interrupts the wait. An end by a signal, such as an
// unhandled SIGINT, gives -1.
int ExitStatusOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using Interruption = std::function<bool(const ProgramResult&)>;

// Writes the input and reads both outputs to their ends, whichever is ready first; asks
// interruptWhen every 10 ms and sends SIGINT once it says so.
void Exchange(pid_t pid, int in, const std::string& input, int out, int err, ProgramResult& result,
              const Interruption& interruptWhen) {
  ::fcntl(in, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  // With nothing to write, closing the pipe at once lets the program read end of file instead of
  // waiting for input.
  if (input.empty()) {
    ::close(in);
    in = -1;
  }
  // poll skips an entry whose descriptor is negative, so -1 marks a finished stream here and
  // below.
  pollfd entries[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
  std::string* targets[2] = {&result.out, &result.err};
  bool interrupted = false;
  while (entries[0].fd >= 0 || entries[1].fd >= 0) {
    if (::poll(entries, 3, interruptWhen ? 10 : -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (interruptWhen && !interrupted && interruptWhen(result)) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
    if (entries[2].fd >= 0 && entries[2].revents != 0) {
      // The descriptor does not block: poll promises room for some bytes, not for all, and a
      // blocking write could stall while the program waits for its own output to be read.
      const ssize_t n = ::write(in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closes after the last byte, which the program sees as the end of its input, or on an error
      // such as EPIPE when nobody reads any more.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(in);
        entries[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // Events other than POLLIN count too: a hang-up without data must reach read, whose 0 closes
      // the stream and lets the loop end.
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      char block[65536];
      const ssize_t n = ::read(entries[i].fd, block, sizeof block);
      if (n > 0) {
        targets[i]->append(block, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(entries[i].fd);
        entries[i].fd = -1;
      }
    }
  }
  if (entries[2].fd >= 0) ::close(entries[2].fd);
}

ProgramResult Run(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& input, const Environment& environment,
                  const Interruption& interruptWhen, const std::string& directory = "") {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes these descriptors in the started program, while the copies made by dup2 stay
  // open. If the program kept in[1], it would never see the end of its own input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = Changed(environment);
  auto args = Pointers(argv), env = Pointers(envp);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, in[0], 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, err[1], 2);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&files, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid;
  const int failed =
      posix_spawn(&pid, program.c_str(), &files, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (failed) throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));

  // A program that ends before reading all its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  ProgramResult result;
  Exchange(pid, in[1], input, out[0], err[0], result, interruptWhen);
  result.status = ExitStatusOf(pid);
  return result;
}

bool EchoOn(int terminal) {
  termios settings{};
  return ::tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// Starts the program with its controlling terminal on a new pseudo-terminal, standard input
// and output on /dev/null; terminal is the side the test reads, and the caller's to close.
pid_t StartOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                      const Environment& environment, int& terminal) {
  // Strings and pointer lists are built before the fork, because allocating in the child could
  // hang if another thread held the heap lock at that moment.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = Changed(environment);
  auto args = Pointers(argv), env = Pointers(envp);
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // Standard error stays on the terminal that forkpty attached; just 0 and 1 move away. A failed
    // exec shows up as status 127.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execve(program.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, const Environment& environment,
                         const std::string& directory) {
  return Run(program, arguments, input, environment, {}, directory);
}

ProgramResult RunAndInterrupt(const std::string& program, const std::vector<std::string>& arguments,
                              const Environment& environment,
                              const std::function<bool(const ProgramResult&)>& interruptWhen) {
  return Run(program, arguments, "", environment, interruptWhen);
}

TerminalRun InterruptAtPrompt(const std::string& program, const std::vector<std::string>& arguments,
                              const Environment& environment, const std::string& prompt) {
  int terminal;
  const pid_t pid = StartOnTerminal(program, arguments, environment, terminal);
  TerminalRun run;
  char block[4096];
  bool interrupted = false;
  for (;;) {
    pollfd entry = {terminal, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // ten seconds without a byte: the status tells the rest
    const ssize_t n = ::read(terminal, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the program has ended
    run.result.err.append(block, static_cast<std::size_t>(n));
    // Searches everything received so far, as the prompt may arrive split over two reads.
    if (!interrupted && run.result.err.find(prompt) != std::string::npos) {
      // The prompt is written before echo goes off: wait for that, briefly.
      for (int i = 0; i < 100 && EchoOn(terminal); ++i) ::usleep(10000);
      // The wait above lasts at most 100 times 10 ms, one second; if echo is still on by then,
      // true is recorded.
      run.echoWhileAsking = EchoOn(terminal);
      ::kill(pid, SIGINT);
      interrupted = true;
    }
  }
  run.result.status = ExitStatusOf(pid);
  // Asked after the program has been reaped, so that settings it restores on its way out count.
  run.echoAfter = EchoOn(terminal);
  ::close(terminal);
  return run;
}

ProgramResult RunOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                            const Environment& environment) {
  int terminal;
  const pid_t pid = StartOnTerminal(program, arguments, environment, terminal);
  ProgramResult result;
  char block[4096];
  ssize_t n;
  // EIO once the program has ended and the terminal's last descriptor on its side is gone.
  while ((n = ::read(terminal, block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) result.err.append(block, static_cast<std::size_t>(n));
  ::close(terminal);
  result.status = ExitStatusOf(pid);
  return result;
}

std::optional<std::string> ProcessFile(pid_t pid, const std::string& name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char block[4096];
  ssize_t n;
  while ((n = ::read(fd, block, sizeof block)) > 0) text.append(block, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;  // ESRCH: it ended after the open
  return text;
}

pid_t ProgramNaming(const std::string& program, const std::string& word) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    const std::optional<std::string> line = ProcessFile(pid, "cmdline");
    if (line && line->rfind(program + '\0', 0) == 0 && line->find(word) != std::string::npos)
      return pid;
  }
  return 0;
}

}  // namespace telwire::test
