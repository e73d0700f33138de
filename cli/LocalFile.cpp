/*
 * Ties a descriptor to the name its errors are reported under and turns failed system calls into
 * thrown Failures built from errno. OpenOrdinary adds its checks to OpenForReading, and Reopening
 * wraps either opener in a source that reports a Failure as -1 instead of throwing. Moving a
 * LocalFile hands its descriptor over, so an opened one is closed once.
 */
#include "LocalFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "Failure.h"

namespace telwire::cli {
namespace {

// Reads errno, so call it before anything else can change that.
Failure FileFailure(const std::string& what, const std::string& name) {
  return Failure(ExitStatus::LocalFile,
                 "cannot " + what + " " + name + ": " + std::strerror(errno));
}

}  // namespace

// stat follows symbolic links: a dangling link counts as absent, as does a path that cannot be
// searched.
bool LocalFile::Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

LocalFile LocalFile::OpenForReading(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) throw FileFailure("read", path);
  struct stat status {};
  // open succeeds on a directory when only reading, so it is refused here rather than at the first
  // read.
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    throw FileFailure("read", path);
  }
  return LocalFile(fd, path, true);
}

LocalFile LocalFile::OpenOrdinary(const std::string& path) {
  // Not held up by a FIFO that no one writes: what it is is judged once it is open.
  LocalFile file = OpenForReading(path, O_NONBLOCK);
  struct stat status {};
  struct statfs system {};
  if (::fstat(file.fd_, &status) != 0 || ::fstatfs(file.fd_, &system) != 0)
    throw FileFailure("read", path);
  const auto type = static_cast<unsigned long>(system.f_type);
  if (!S_ISREG(status.st_mode) || type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC)
    throw Failure(ExitStatus::LocalFile,
                  "cannot upload " + path + ": only an ordinary file on disk can be uploaded");
  ::fcntl(file.fd_, F_SETFL, ::fcntl(file.fd_, F_GETFL) & ~O_NONBLOCK);
  return file;
}

LocalFile LocalFile::StandardInput() { return LocalFile(STDIN_FILENO, "standard input", false); }

LocalFile::~LocalFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), owned_(other.owned_) {
  // Keeps the moved-from object's destructor from closing the descriptor now held here.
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
    // A signal that interrupts the read before any byte arrives is no failure; the read is tried
    // again.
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

std::function<ByteSource()> LocalFile::Reopening(const std::string& path, bool ordinaryOnly) {
  return [path, ordinaryOnly]() -> ByteSource {
    // LocalFile cannot be copied, so copies of the source lambda share one open file and its read
    // position.
    std::shared_ptr<LocalFile> file;
    try {
      file = std::make_shared<LocalFile>(ordinaryOnly ? OpenOrdinary(path) : OpenForReading(path));
    } catch (const Failure&) {
      return [](char*, std::size_t) -> std::ptrdiff_t { return -1; };
    }
    return [file](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
      try {
        return static_cast<std::ptrdiff_t>(file->Read(buffer, capacity));
      } catch (const Failure&) {
        return -1;
      }
    };
  };
}

}  // namespace telwire::cli
