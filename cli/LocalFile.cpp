/*
 * Opens, sizes and reads local files and standard input by descriptor, turning a failed open or
 * read into a Failure with the system's reason. An object closes its descriptor only if it owns
 * it, so standard input stays open. ReadAll is a loop over Read, which is where interrupted calls
 * are repeated.
 */
#include "LocalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Failure.h"

namespace telwire::cli {
namespace {

Failure FileFailure(const std::string& what, const std::string& name) {
  return Failure(ExitStatus::LocalFile,
                 "cannot " + what + " " + name + ": " + std::strerror(errno));
}

}  // namespace

bool LocalFile::Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

LocalFile LocalFile::OpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileFailure("read", path);
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    ::close(fd);
    // A directory can be opened read-only, so it is turned away here. errno is set after close,
    // which may change it, because FileFailure takes its reason from errno.
    errno = EISDIR;
    throw FileFailure("read", path);
  }
  return LocalFile(fd, path, true);
}

LocalFile LocalFile::StandardInput() { return LocalFile(STDIN_FILENO, "standard input", false); }

LocalFile::~LocalFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), owned_(other.owned_) {
  // With -1 left behind, the moved-from object's destructor does not close the descriptor its new
  // owner uses.
  other.fd_ = -1;
}

std::int64_t LocalFile::Size() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

std::size_t LocalFile::Read(char* buffer, std::size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal arrived before any byte was read, so the call is simply repeated.
    if (errno != EINTR) Fail("read");
  }
}

std::string LocalFile::ReadAll() {
  std::string bytes;
  char block[64 * 1024];
  while (const std::size_t n = Read(block, sizeof block)) bytes.append(block, n);
  return bytes;
}

void LocalFile::Fail(const std::string& what) const { throw FileFailure(what, name_); }

}  // namespace telwire::cli
