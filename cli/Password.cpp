#include "Password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "Arguments.h"
#include "Failure.h"

namespace telwire::cli {
namespace {

// The controlling terminal, whatever standard input and output are; -1 without one.
class Terminal {
 public:
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void Write(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) < 0) {
    // Nothing to do: the prompt is a courtesy, the reading goes on.
  }
}

std::string ReadHidden(int fd) {
  termios saved{};
  const bool hidden = ::tcgetattr(fd, &saved) == 0;
  if (hidden) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string password;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') password += c;
  if (hidden) ::tcsetattr(fd, TCSAFLUSH, &saved);
  return password;
}

}  // namespace

std::string LoginPassword(const std::string& user, const std::string& host) {
  std::string password;
  if (const char* given = std::getenv("TELWIRE_PASSWORD")) {
    password = given;
  } else {
    const Terminal terminal;
    if (terminal.fd() < 0)
      throw UsageError("no password for " + user +
                       ": set TELWIRE_PASSWORD (no terminal to ask on)");
    Write(terminal.fd(), "Password for " + user + "@" + host + ": ");
    password = ReadHidden(terminal.fd());
  }
  RefuseLineBreaks(password, "the password");
  return password;
}

}  // namespace telwire::cli
