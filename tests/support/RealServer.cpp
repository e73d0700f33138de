/*
 * Starts a server through the serve launcher and holds the test back until its port answers. The
 * constructor makes a state directory, spawns the launcher with its output going to a log there,
 * then polls the addresses; the destructor stops the processes before it removes the directory
 * they write to. Certificates are made by a script into a scratch directory that goes with its
 * owner. The other helpers read and write files and tell whether a server that switches users can
 * run here.
 */
#include "RealServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "SocketAddress.h"

extern char** environ;

namespace telwire::test {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

// Tries one connection and drops it at once, so a server sees these probes as clients that say
// nothing. Text that gives no socket address counts as not accepting.
bool Accepts(const std::string& address, std::uint16_t port) {
  const std::optional<SocketAddress> sa = SocketAddressOf(address, port);
  if (!sa) return false;
  const int fd = ::socket(sa->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, sa->get(), sa->length) == 0;
  ::close(fd);
  return ok;
}

// Each address of a list "A,B,...".
std::vector<std::string> EachAddress(const std::string& addresses) {
  std::vector<std::string> each;
  // "A,B" has size 3: the first round takes "A" and moves to 2, the second finds no comma, takes
  // "B" up to 3 and moves to 4, which ends the loop. An empty list gives one empty address, which
  // Accepts refuses.
  for (std::size_t start = 0; start <= addresses.size();) {
    const std::size_t comma = std::min(addresses.find(',', start), addresses.size());
    each.push_back(addresses.substr(start, comma - start));
    start = comma + 1;
  }
  return each;
}

bool AcceptsOnEach(const std::string& addresses, std::uint16_t port) {
  for (const std::string& address : EachAddress(addresses))
    if (!Accepts(address, port)) return false;
  return true;
}

std::filesystem::path MakeScratchDirectory() {
  // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "telwire-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp leaves the directory open to its owner alone; a server that has switched to another
  // user must still be able to enter and read it.
  std::filesystem::permissions(pattern, std::filesystem::perms(0755));
  return pattern;
}

}  // namespace

ScratchDirectory::ScratchDirectory() : path_(MakeScratchDirectory()) {}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RealServer::RealServer(const std::string& server, const std::string& address, std::uint16_t port,
                       std::vector<std::string> arguments)
    : state_(MakeScratchDirectory()) {
  std::vector<std::string> argv = {
      TELWIRE_SERVERS_DIR "/serve", server, "--address", address, "--state", state_.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of argv, which must not change until the spawn is done.
  // The null ends the list, as exec requires.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With no group named, the new group's id equals the child's pid, which is why the destructor
  // can signal -pid_.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, stopped whole
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string log = (state_ / "serve.log").string();
  // File actions run in the order they are added: descriptor 1 must be the log before 2 is made a
  // copy of it.
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  const int failed = posix_spawn(&pid_, raw[0], &files, &attributes, raw.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (failed) throw std::runtime_error("cannot start " + server);

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Polls every 20 ms for up to kStartLimit. A launcher that exits early is noticed by waitpid, so
  // the test need not sit out the whole limit.
  while (!AcceptsOnEach(address, port)) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      // The log is read here because the exception is all the test gets: no object exists to ask
      // for it.
      const std::string why = server + " did not start:\n" + Log();
      pid_ = -1;
      throw std::runtime_error(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RealServer::~RealServer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status;
    // Gives the launcher up to 200 * 10 ms = 2 s to end after SIGTERM. SIGKILL then goes to the
    // whole group even if the launcher has ended, for children that outlived it.
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

std::string RealServer::Log() const {
  std::string all;
  // Takes only the .log files directly in the state directory, each under its name, in directory
  // order.
  for (const auto& entry : std::filesystem::directory_iterator(state_)) {
    if (entry.path().extension() == ".log")
      all += entry.path().filename().string() + ":\n" + ReadFile(entry.path());
  }
  return all;
}

TestCertificates::TestCertificates(const std::vector<std::string>& names) {
  // Single quotes keep the shell from splitting or expanding the path and names; a name must not
  // hold a single quote itself.
  std::string command = TELWIRE_SERVERS_DIR "/make-certs '" + directory_.path().string() + "'";
  for (const std::string& name : names) command += " '" + name + "'";
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("make-certs failed: " + command);
}

bool CanSwitchUsers() {
  if (::geteuid() != 0) return false;
  // "inside outside count": the whole range is mapped only outside a user namespace.
  std::ifstream map("/proc/self/uid_map");
  // The starting values make an unreadable or empty map fail the test below. 4294967295 is 2^32 -
  // 1, the full range of user ids; a namespace mapping one user has a count of 1.
  long long inside = -1, outside = -1, count = 0;
  map >> inside >> outside >> count;
  return inside == 0 && outside == 0 && count == 4294967295LL;
}

std::filesystem::path UnpackedServers() {
  return std::filesystem::path(TELWIRE_SERVER_PACKAGES) / "root";
}

std::string WhyUnpackedServerCannotRun(const std::string& program) {
  if (!std::filesystem::exists(UnpackedServers() / program))
    return program + " is not unpacked in " + UnpackedServers().string() +
           " (scripts/fetch-servers puts it there)";
  if (!CanSwitchUsers()) return program + " needs real root to switch users";
  return "";
}

std::vector<std::string> With(std::vector<std::string> words,
                              const std::vector<std::string>& more) {
  // The words were taken by value, so the caller's list stays as it was.
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

std::vector<std::filesystem::path> StoredMails(const RealServer& smtp) {
  std::vector<std::filesystem::path> mails;
  for (const auto& entry : std::filesystem::directory_iterator(smtp.state() / "maildir/new"))
    mails.push_back(entry.path());
  return mails;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace telwire::test
