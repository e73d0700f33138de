#include "telwire/UntypedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Opens with the given flags, unless the name cannot be a Linux path at all.
void Open(UntypedFile& file, int flags) {
  if (file.descriptor >= 0) ::close(file.descriptor);
  file.descriptor = -1;
  if (file.name.find('\0') != std::string::npos) {
    SetInOutResult(kInvalidFilename);
  } else {
    const int fd =
        RetryInterrupted([&] { return ::open(file.name.c_str(), flags | O_CLOEXEC, 0666); });
    if (fd < 0) SetFileError(errno);
    file.descriptor = fd;
  }
  InOutCheck();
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

UntypedFile::~UntypedFile() {
  if (descriptor >= 0) ::close(descriptor);
}

void AssignFile(UntypedFile& file, const std::string& name) { file.name = name; }

void OpenExisting(UntypedFile& file) { Open(file, O_RDONLY); }

void CreateOrReplace(UntypedFile& file) { Open(file, O_WRONLY | O_CREAT | O_TRUNC); }

std::int64_t FileSize(UntypedFile& file) {
  std::int64_t size = 0;
  struct stat status;
  if (IsOpen(file)) {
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
  if (IsOpen(file)) {
    MoveWhole(count, kReadBeyondEnd, [&](std::int64_t done, std::size_t piece) {
      return ::read(file.descriptor, buffer + done, piece);
    });
  }
  InOutCheck();
}

void BlockWrite(UntypedFile& file, const char* buffer, std::int64_t count) {
  if (IsOpen(file)) {
    MoveWhole(count, kDiskFull, [&](std::int64_t done, std::size_t piece) {
      return ::write(file.descriptor, buffer + done, piece);
    });
  }
  InOutCheck();
}

void CloseFile(UntypedFile& file) {
  if (IsOpen(file)) {
    const int fd = file.descriptor;
    file.descriptor = -1;
    // Linux has released the descriptor even when close reports EINTR: never retry it.
    if (::close(fd) != 0 && errno != EINTR) SetFileError(errno);
  }
  InOutCheck();
}

}  // namespace telwire
