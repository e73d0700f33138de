#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <telwire/Exception.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Failure.h"

namespace telwire::cli {
namespace {

// The system's words for the call that just failed, else the runtime's.
std::string Reason(const EInOutError& error, int savedErrno) {
  return savedErrno != 0 ? std::strerror(savedErrno) : error.Message();
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : target_(path), standardOutput_(path == "-") {
  if (standardOutput_) return;
  errno = 0;
  try {
    beside_ = CreateReplacement(file_, target_);
  } catch (const EInOutError& error) {
    throw Failure(ExitStatus::LocalFile, "cannot create " + target_ + ": " + Reason(error, errno));
  }
  if (beside_) pending_ = std::make_unique<PendingFile>(file_.name);
}

std::unique_ptr<OutputFile> OutputFile::Appending(const std::string& path) {
  std::unique_ptr<OutputFile> file(new OutputFile());
  file->target_ = path;
  file->file_.name = path;
  file->file_.descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  struct stat status {};
  if (file->file_.descriptor < 0 || ::fstat(file->file_.descriptor, &status) != 0)
    file->Fail("append to");
  file->resumed_ = status.st_size;
  return file;
}

OutputFile::~OutputFile() {
  if (standardOutput_ || committed_ || !beside_) return;
  try {
    if (file_.descriptor >= 0) CloseFile(file_);
    EraseFile(file_);
  } catch (const EInOutError&) {
    // Nothing more to do: the target is untouched either way.
  }
}

void OutputFile::Write(const char* data, std::size_t length) {
  const int fd = standardOutput_ ? STDOUT_FILENO : file_.descriptor;
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

void OutputFile::Commit() {
  committed_ = true;
  if (standardOutput_) return;
  errno = 0;
  try {
    CloseFile(file_);
    if (beside_) RenameFile(file_, target_);
  } catch (const EInOutError& error) {
    committed_ = false;
    throw Failure(ExitStatus::LocalFile, "cannot write " + target_ + ": " + Reason(error, errno));
  }
}

void OutputFile::Fail(const std::string& what) const {
  throw Failure(ExitStatus::LocalFile, "cannot " + what + " " +
                                           (standardOutput_ ? "standard output" : target_) + ": " +
                                           std::strerror(errno));
}

}  // namespace telwire::cli
