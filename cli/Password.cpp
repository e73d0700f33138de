#include "Password.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Arguments.h"
#include "Failure.h"
#include "Interruption.h"

namespace telwire::cli {
namespace {

// Longer passwords are cut here; the buffer is cleared as soon as it is copied.
constexpr std::size_t kLongestPassword = 1024;

// Secrets held now: the process is not dumpable while there is one.
int secretsHeld = 0;

void Hold() {
  if (secretsHeld++ == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void Release() {
  if (--secretsHeld == 0) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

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

// Echo off while the line is typed; the settings come back on every way out, and a signal
// that ends the program gives them back first.
Secret ReadHidden(int fd) {
  termios saved{};
  const bool hidden = ::tcgetattr(fd, &saved) == 0;
  std::unique_ptr<TerminalRestorer> restorer;
  if (hidden) {
    restorer = std::make_unique<TerminalRestorer>(fd, saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  char typed[kLongestPassword];
  std::size_t length = 0;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    if (length < sizeof typed) typed[length++] = c;
  if (hidden) ::tcsetattr(fd, TCSAFLUSH, &saved);
  Secret password(typed, length);
  ::explicit_bzero(typed, sizeof typed);
  return password;
}

}  // namespace

Secret::Secret() { Hold(); }

Secret::Secret(const char* data, std::size_t length) : text_(data, length) { Hold(); }

Secret::~Secret() {
  Clear();
  Release();
}

// Copied, never moved: a moved string may leave its bytes behind in its own buffer, where
// Clear would no longer see them.
Secret::Secret(Secret&& other) noexcept : text_(other.text_) {
  Hold();
  other.Clear();
}

Secret& Secret::operator=(Secret&& other) noexcept {
  Clear();
  text_ = other.text_;
  other.Clear();
  return *this;
}

void Secret::Clear() {
  ::explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

Secret LoginPassword(const std::string& user, const std::string& host, const char* variable) {
  return AskedSecret(variable, "Password for " + user + "@" + host + ": ",
                     "no password for " + user);
}

Secret KeyPassPhrase(const std::string& file) {
  return AskedSecret("TELWIRE_KEY_PASSWORD", "Pass phrase for " + file + ": ",
                     "no pass phrase for the key " + file);
}

Secret AskedSecret(const char* variable, const std::string& prompt, const std::string& missing) {
  Secret password;
  if (char* given = std::getenv(variable)) {
    password = Secret(given, std::strlen(given));
    // Cleared where it stood, and gone from what any program started later inherits.
    ::explicit_bzero(given, std::strlen(given));
    ::unsetenv(variable);
  } else {
    const Terminal terminal;
    if (terminal.fd() < 0)
      throw UsageError(missing + ": set " + variable + " (no terminal to ask on)");
    Write(terminal.fd(), prompt);
    password = ReadHidden(terminal.fd());
  }
  RefuseLineBreaks(password.text(), "the password");
  return password;
}

}  // namespace telwire::cli
