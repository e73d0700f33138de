#include "OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telwire::cli {
namespace {

constexpr int kMostLinks = 40;  // as the kernel's own limit on a path's links

// /proc and /sys hold no files on disk: /dev/stdout leads there, and is written in place.
bool IsKernelFile(const std::string& path) {
  struct statfs system {};
  if (::statfs(path.c_str(), &system) != 0) return false;
  const auto type = static_cast<unsigned long>(system.f_type);
  return type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC;
}

// Where the name leads: each symbolic link followed (a relative one from its own folder) to a
// name that is no link, existing or not. A link into the kernel's files (/dev/stdout) names
// nothing on disk: the name stays as given, to be written in place. False, with errno, for a
// loop.
bool FollowLinks(const std::string& path, std::string& end) {
  end = path;
  for (int hops = 0; hops < kMostLinks; ++hops) {
    if (end.rfind("/proc/", 0) == 0) {
      end = path;
      return true;
    }
    char text[PATH_MAX];
    const ssize_t n = ::readlink(end.c_str(), text, sizeof text);
    if (n == sizeof text) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (n <= 0) {
      errno = 0;
      return true;  // no link: the end
    }
    std::string next(text, static_cast<std::size_t>(n));
    const std::size_t slash = end.find_last_of('/');
    if (next[0] != '/' && slash != std::string::npos) next = end.substr(0, slash + 1) + next;
    end = next;
  }
  errno = ELOOP;
  return false;
}

int OpenOrFail(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, Leftover leftover)
    : OutputFile(path, leftover, false) {}

OutputFile::OutputFile(const std::string& path, Leftover leftover, bool resuming)
    : shown_(path), standardOutput_(path == "-"), leftover_(leftover) {
  if (standardOutput_) return;
  struct stat status {};
  errno = 0;
  if (path.empty() || path.back() == '/') {
    errno = EISDIR;
  } else if (!FollowLinks(path, target_)) {
    // errno says why
  } else if (::stat(target_.c_str(), &status) != 0) {
    if (errno == ENOENT) errno = 0;  // a new file: its folder is judged when the part is made
  } else if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
  } else if (!S_ISREG(status.st_mode) || target_.rfind("/proc/", 0) == 0 || IsKernelFile(target_)) {
    // A device, a FIFO or what /dev/stdout leads to cannot be replaced by a rename: it is
    // written as it is (a file there from its start).
    inPlace_ = true;
    descriptor_ = OpenOrFail(target_, O_WRONLY | (S_ISREG(status.st_mode) ? O_TRUNC : 0));
    if (descriptor_ < 0) Fail("create");
    return;
  } else if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
    // Asked, not opened for writing: opening would truncate it.
  } else {
    targetMode_ = status.st_mode & 07777;
    if (resuming) {
      resumed_ = status.st_size;
      resumedModified_ = status.st_mtim.tv_sec;
    }
  }
  if (errno != 0) Fail("create");
  part_ = target_ + ".part";
  if (!resuming) {
    OpenPart(true);
    return;
  }

  struct stat partStatus {};
  if (::lstat(part_.c_str(), &partStatus) == 0 && S_ISREG(partStatus.st_mode)) {
    resumed_ = partStatus.st_size;
    resumedModified_ = partStatus.st_mtim.tv_sec;
    OpenPart(false);
    return;
  }
  if (resumed_ == 0) {
    resumedModified_ = -1;
    OpenPart(true);
    return;
  }
  // Only NAME is there: a partial another tool left, added to where it is.
  inPlace_ = true;
  descriptor_ = OpenOrFail(target_, O_WRONLY | O_APPEND);
  if (descriptor_ < 0) Fail("append to");
}

std::unique_ptr<OutputFile> OutputFile::Resuming(const std::string& path) {
  return std::unique_ptr<OutputFile>(new OutputFile(path, Leftover::KeptAsPart, true));
}

// The part file beside the target; a link of that name is refused, not followed.
void OutputFile::OpenPart(bool truncate) {
  descriptor_ =
      OpenOrFail(part_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | (truncate ? O_TRUNC : 0));
  if (descriptor_ < 0) Fail("create");
  // The new file lets others do with it what the old one let them.
  if (targetMode_ != 0) ::fchmod(descriptor_, targetMode_);
  if (leftover_ == Leftover::Discarded)
    pending_ = std::make_unique<PendingFile>(part_);
  else
    kept_ = std::make_unique<KeptFile>(part_);
}

OutputFile::~OutputFile() {
  if (standardOutput_ || committed_) return;
  if (descriptor_ >= 0 && stamp_) Stamp();
  stamp_.reset();
  if (descriptor_ >= 0) ::close(descriptor_);
  if (!inPlace_ && (leftover_ == Leftover::Discarded || Size() == 0)) ::unlink(part_.c_str());
}

void OutputFile::Restart() {
  resumed_ = written_ = 0;
  resumedModified_ = -1;
  if (standardOutput_) return;
  if (!inPlace_) {
    if (::ftruncate(descriptor_, 0) != 0) Fail("write");
    return;
  }
  if (part_.empty()) return;  // a device: nothing to take back
  // The partial NAME stays as it was; the whole file comes in NAME.part.
  stamp_.reset();
  ::close(descriptor_);
  descriptor_ = -1;
  inPlace_ = false;
  OpenPart(true);
}

void OutputFile::Write(const char* data, std::size_t length) {
  const int fd = standardOutput_ ? STDOUT_FILENO : descriptor_;
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    data += n;
    length -= static_cast<std::size_t>(n);
    written_ += n;
  }
  if (modified_ >= 0 && !standardOutput_ && !part_.empty()) StampAfterWrite();
}

void OutputFile::StampAfterWrite() {
  if (!stamp_ || stamp_->descriptor() != descriptor_) {
    stamp_.reset();
    stamp_ = std::make_unique<PendingTimestamp>(descriptor_, modified_);
  }
  if (!stamp_->Held()) Stamp();
}

void OutputFile::Stamp() const {
  const timespec times[2] = {{0, UTIME_OMIT}, {modified_, 0}};
  ::futimens(descriptor_, times);
}

void OutputFile::Commit() {
  if (standardOutput_) return;
  if (descriptor_ >= 0 && stamp_) Stamp();
  stamp_.reset();
  const int fd = descriptor_;
  descriptor_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) Fail("write");
  if (!inPlace_ && ::rename(part_.c_str(), target_.c_str()) != 0) Fail("write");
  committed_ = true;
  pending_.reset();
  kept_.reset();
}

Failure OutputFile::Telling(const Failure& failure) const {
  if (standardOutput_ || committed_ || leftover_ == Leftover::Discarded || Size() == 0)
    return failure;
  return Failure(failure.status(), std::string(failure.what()) + "; what arrived is kept in " +
                                       (inPlace_ ? target_ : part_));
}

void OutputFile::Fail(const std::string& what) const {
  throw Failure(ExitStatus::LocalFile, "cannot " + what + " " +
                                           (standardOutput_ ? "standard output" : shown_) + ": " +
                                           std::strerror(errno));
}

}  // namespace telwire::cli
