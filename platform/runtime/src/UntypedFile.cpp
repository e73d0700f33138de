#include "telwire/UntypedFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "telwire/InOutResult.h"
#include "telwire/SystemCall.h"

namespace telwire {
namespace {

// The I/O codes of local files.
constexpr int kFileNotFound = 2;
constexpr int kInvalidFilename = 3;
constexpr int kTooManyOpenFiles = 4;
constexpr int kAccessDenied = 5;
constexpr int kReadBeyondEnd = 100;
constexpr int kDiskFull = 101;
constexpr int kFileNotOpen = 103;

// Linux moves at most about 2 GiB per read or write; larger counts go in pieces.
constexpr std::int64_t kLargestPiece = 1 << 30;
// How many written bytes an ordinary file gathers before they go to the system: small writes
// (the file tab's pieces of 1 KiB) then cost one system call per 64 KiB.
constexpr std::size_t kWriteBuffer = 64 * 1024;

int FileCode(int linuxError) {
  switch (linuxError) {
    case ENOENT: return kFileNotFound;
    case ENAMETOOLONG:
    case ENOTDIR: return kInvalidFilename;
    case EMFILE: return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return kAccessDenied;
    case ENOSPC: return kDiskFull;
    default: return 0;
  }
}

// A name with a NUL in it cannot be a Linux path at all.
bool IsPathName(const std::string& name) { return name.find('\0') == std::string::npos; }

// Opens with the given flags; -1 with errno set on failure.
int OpenDescriptor(const std::string& name, int flags) {
  return RetryInterrupted([&] { return ::open(name.c_str(), flags | O_CLOEXEC, 0666); });
}

void Release(UntypedFile& file);
void ChooseBuffering(UntypedFile& file, int flags);

// Opens with the given flags, unless the name cannot be a Linux path at all.
void Open(UntypedFile& file, int flags) {
  Release(file);
  if (!IsPathName(file.name)) {
    SetInOutResult(kInvalidFilename);
  } else {
    const int fd = OpenDescriptor(file.name, flags);
    if (fd < 0) SetFileError(errno);
    file.descriptor = fd;
    ChooseBuffering(file, flags);
  }
  InOutCheck();
}

// The kernel's own file systems: their files report sizes that say nothing of their content.
bool IsKernelFileSystem(const struct statfs& system) {
  switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC: return true;
    default: return false;
  }
}

// Whether the named file lies on one of the kernel's own file systems.
bool IsKernelFile(const std::string& name) {
  struct statfs system;
  return ::statfs(name.c_str(), &system) == 0 && IsKernelFileSystem(system);
}

// Runs a call on a path until it is not interrupted; true when it succeeded.
template <class Call>
bool Succeeds(Call call) {
  return RetryInterrupted(call) == 0;
}

// The one read-n / write-n loop: count bytes in pieces by move(done, piece), which reads or
// writes one piece. A failure sets its file error; a piece of nothing sets atNothing.
template <class Move>
void MoveWhole(std::int64_t count, int atNothing, Move move) {
  for (std::int64_t done = 0; done < count;) {
    const auto piece = static_cast<std::size_t>(std::min(count - done, kLargestPiece));
    const ssize_t n = RetryInterrupted([&] { return move(done, piece); });
    if (n < 0) {
      SetFileError(errno);
      return;
    }
    if (n == 0) {
      SetInOutResult(atNothing);
      return;
    }
    done += n;
  }
}

// Hands the gathered bytes to the system; a failure sets its file error and drops them (the
// file is broken either way).
void Flush(UntypedFile& file) {
  if (file.pending.empty()) return;
  const std::string bytes = std::move(file.pending);
  file.pending.clear();
  MoveWhole(static_cast<std::int64_t>(bytes.size()), kDiskFull,
            [&](std::int64_t done, std::size_t piece) {
              return ::write(file.descriptor, bytes.data() + done, piece);
            });
}

// Closes the descriptor, the gathered bytes first; nothing raises, and a failure to write them
// leaves no pending code behind for a later check to raise in the wrong place.
void Release(UntypedFile& file) {
  if (file.descriptor < 0) return;
  if (!file.pending.empty() && InOutResult() == 0) {
    Flush(file);
    SetInOutResult(0);
  }
  ::close(file.descriptor);
  file.descriptor = -1;
  file.buffered = false;
}

// Writes to an ordinary file opened for writing are gathered; to anything else (a device, a
// FIFO, a file opened for reading) each goes at once, its failure with it.
void ChooseBuffering(UntypedFile& file, int flags) {
  struct stat status;
  file.buffered = file.descriptor >= 0 && (flags & O_ACCMODE) != O_RDONLY &&
                  ::fstat(file.descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

// A hidden name of its own beside target's, for the file that is to replace it. A long name
// is cut, so that the new one stays a valid name.
std::string NameBeside(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  static thread_local std::mt19937 random{std::random_device{}()};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string mark(6, ' ');
  for (char& c : mark) c = kLetters[random() % (sizeof kLetters - 1)];
  constexpr std::size_t kKeptLength = 200;
  return target.substr(0, start) + "." + target.substr(start, kKeptLength) + "." + mark + ".part";
}

// Creates a new file of a name of its own beside target, named in name; -1 with errno set on
// failure. A name already taken is never reused: another is drawn.
int CreateBeside(const std::string& target, std::string& name) {
  int fd = -1;
  for (int tries = 0; tries < 100; ++tries) {
    name = NameBeside(target);
    fd = OpenDescriptor(name, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0 || errno != EEXIST) break;
  }
  return fd;
}

bool IsOpen(const UntypedFile& file) {
  if (file.descriptor >= 0) return true;
  SetInOutResult(kFileNotOpen);
  return false;
}

}  // namespace

void SetFileError(int linuxError) {
  if (const int code = FileCode(linuxError)) {
    SetInOutResult(code);
  } else {
    SetInOutResult(linuxError, "I/O error " + std::to_string(linuxError));
  }
}

UntypedFile::~UntypedFile() { Release(*this); }

void AssignFile(UntypedFile& file, const std::string& name) { file.name = name; }

void OpenExisting(UntypedFile& file) {
  // Opened without waiting, then read as any file is read.
  Open(file, O_RDONLY | O_NONBLOCK);
  ::fcntl(file.descriptor, F_SETFL, ::fcntl(file.descriptor, F_GETFL) & ~O_NONBLOCK);
}

void CreateOrReplace(UntypedFile& file) { Open(file, O_WRONLY | O_CREAT | O_TRUNC); }

std::int64_t FileSize(UntypedFile& file) {
  std::int64_t size = 0;
  struct stat status;
  if (IsOpen(file)) Flush(file);
  if (file.descriptor >= 0 && InOutResult() == 0) {
    if (::fstat(file.descriptor, &status) == 0) {
      size = status.st_size;
    } else {
      SetFileError(errno);
    }
  }
  InOutCheck();
  return size;
}

void BlockRead(UntypedFile& file, char* buffer, std::int64_t count) {
  if (IsOpen(file)) Flush(file);
  if (file.descriptor >= 0 && InOutResult() == 0) {
    MoveWhole(count, kReadBeyondEnd, [&](std::int64_t done, std::size_t piece) {
      return ::read(file.descriptor, buffer + done, piece);
    });
  }
  InOutCheck();
}

void BlockWrite(UntypedFile& file, const char* buffer, std::int64_t count) {
  if (IsOpen(file)) {
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
    if (file.buffered && size < kWriteBuffer) {
      if (file.pending.size() + size > kWriteBuffer) Flush(file);
      if (file.pending.capacity() < kWriteBuffer) file.pending.reserve(kWriteBuffer);
      if (InOutResult() == 0) file.pending.append(buffer, size);
    } else {
      // A large write goes at once, after what waits before it.
      Flush(file);
      if (InOutResult() == 0) {
        MoveWhole(count, kDiskFull, [&](std::int64_t done, std::size_t piece) {
          return ::write(file.descriptor, buffer + done, piece);
        });
      }
    }
  }
  InOutCheck();
}

void CloseFile(UntypedFile& file) {
  if (IsOpen(file)) {
    Flush(file);
    const int fd = file.descriptor;
    file.descriptor = -1;
    file.buffered = false;
    // Linux has released the descriptor even when close reports EINTR: never retry it.
    if (::close(fd) != 0 && errno != EINTR) SetFileError(errno);
  }
  InOutCheck();
}

bool IsRegularFile(UntypedFile& file) {
  bool regular = false;
  if (IsOpen(file)) {
    Flush(file);
    struct stat status;
    struct statfs system;
    if (::fstat(file.descriptor, &status) == 0 && ::fstatfs(file.descriptor, &system) == 0) {
      regular = S_ISREG(status.st_mode) && !IsKernelFileSystem(system);
    } else {
      SetFileError(errno);
    }
  }
  InOutCheck();
  return regular;
}

bool CreateReplacement(UntypedFile& file, const std::string& target) {
  struct stat status;
  const bool exists = Succeeds([&] { return ::lstat(target.c_str(), &status); });
  const bool missing = !exists && errno == ENOENT;
  const bool ordinary = exists && S_ISREG(status.st_mode) && !IsKernelFile(target);
  // Whatever a rename cannot replace, or whose name is wrong, is opened in place as before.
  const bool namesAFile = IsPathName(target) && !target.empty() && target.back() != '/';
  if (!namesAFile || !(missing || ordinary)) {
    AssignFile(file, target);
    CreateOrReplace(file);
    return false;
  }
  Release(file);
  std::string name;
  if (!missing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    SetFileError(errno);
  } else if (const int fd = CreateBeside(target, name); fd < 0) {
    SetFileError(errno);
  } else {
    // The new file lets others do with it what the old one let them.
    if (!missing) ::fchmod(fd, status.st_mode & 07777);
    file.descriptor = fd;
    file.name = name;
    ChooseBuffering(file, O_WRONLY);
  }
  InOutCheck();
  return true;
}

void RenameFile(UntypedFile& file, const std::string& newName) {
  if (!IsPathName(file.name) || !IsPathName(newName)) {
    SetInOutResult(kInvalidFilename);
  } else if (Succeeds([&] { return ::rename(file.name.c_str(), newName.c_str()); })) {
    file.name = newName;
  } else {
    SetFileError(errno);
  }
  InOutCheck();
}

void EraseFile(UntypedFile& file) {
  if (!IsPathName(file.name)) {
    SetInOutResult(kInvalidFilename);
  } else if (!Succeeds([&] { return ::unlink(file.name.c_str()); })) {
    SetFileError(errno);
  }
  InOutCheck();
}

}  // namespace telwire
