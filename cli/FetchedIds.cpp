/*
 * Reads ids into a sorted set, narrows it in memory, and puts nothing on disk until Save runs.
 * File errors go through FailOn, which takes its reason from errno, so errno must still hold the
 * failing call's value there.
 */
#include "FetchedIds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Failure.h"
#include "Interruption.h"

namespace telwire::cli {
namespace {

[[noreturn]] void FailOn(const std::string& what, const std::string& name) {
  throw Failure(ExitStatus::LocalFile, "cannot " + what + " " + name + ": " + std::strerror(errno));
}

}  // namespace

FetchedIds::FetchedIds(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return;
    FailOn("read", path_);
  }
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids_.insert(line);
  if (in.bad()) FailOn("read", path_);
}

// Ids {a, b} with listed {b, c} leave {b}; an empty list clears the set.
void FetchedIds::KeepOnly(const std::vector<std::string>& listed) {
  std::set<std::string> kept;
  for (const std::string& id : listed)
    if (ids_.count(id)) kept.insert(id);
  ids_ = std::move(kept);
}

void FetchedIds::Save() const {
  const std::string beside = path_ + ".new";
  std::string text;
  for (const std::string& id : ids_) text += id + "\n";
  const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) FailOn("create", beside);
  const PendingFile pending(beside);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(beside.c_str());
      errno = error;
      FailOn("write", beside);
    }
    // A write may take only part: 4 bytes of 10 leave 6 for the next turn.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const bool written = ::fsync(fd) == 0;
  // close stands first so that fd is closed even after a failed fsync; the rename runs only when
  // both succeeded.
  if (::close(fd) != 0 || !written || ::rename(beside.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(beside.c_str());
    errno = error;
    FailOn("write", path_);
  }
}

}  // namespace telwire::cli
