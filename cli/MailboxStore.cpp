/*
 * Stores mail messages on disk, either as one file each in a Maildir or appended to a single mbox
 * file. Both stores take one message at a time: Begin, any number of Add calls, then Commit, or
 * Abandon to undo it. Pieces gather in a buffer that is written out in large blocks, and Commit
 * returns only after fsync. FetchInto relies on that, since it records the id and marks the
 * server's copy for deletion only after Commit. Failures are thrown as Failure with the LocalFile
 * status.
 */
#include "MailboxStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "Failure.h"
#include "Interruption.h"
#include "MboxForm.h"

namespace telwire::cli {
namespace {

// A threshold, not a cap: 60 KiB held plus a 10 KiB piece makes 70 KiB, all written at once.
constexpr std::size_t kBuffered = 64 * 1024;

[[noreturn]] void FailOn(const std::string& what, const std::string& name) {
  throw Failure(ExitStatus::LocalFile, "cannot " + what + " " + name + ": " + std::strerror(errno));
}

// write may take only part of the bytes: if 60 of 100 go out, the loop comes round with the
// remaining 40. An interrupted call is repeated.
void WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailOn("write", name);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An existing path is accepted only if it is a directory; a plain file there fails with ENOTDIR.
// Parent directories are not made.
void MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
    errno = ENOTDIR;
  }
  FailOn("make the folder", path);
}

// Syncing a file does not secure its directory entry, so the directory is synced too.
void SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) FailOn("open", path);
  const int synced = ::fsync(fd);
  ::close(fd);
  if (synced != 0) FailOn("sync", path);
}

// The host's name as a Maildir name may hold it: "/" and ":" written as octal escapes.
std::string MaildirHost() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string host;
  for (const char* c = name; *c; ++c) {
    if (*c == '/')
      host += "\\057";
    else if (*c == ':')
      host += "\\072";
    else
      host += *c;
  }
  return host;
}

// A name no other delivery takes: the time to the microsecond, the process, a count of this
// run's deliveries, the host (the Maildir rules' form "time.MusecPpidQn.host").
std::string UniqueName() {
  // Keeps names apart when two deliveries of this process fall in the same microsecond: they end
  // in Q1 and Q2 before the host.
  static unsigned delivered = 0;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" +
         std::to_string(::getpid()) + "Q" + std::to_string(++delivered) + "." + MaildirHost();
}

class Maildir : public MailboxStore {
 public:
  explicit Maildir(const std::string& dir) : dir_(dir) {
    MakeDirectory(dir_);
    for (const char* sub : {"/tmp", "/new", "/cur"}) MakeDirectory(dir_ + sub);
  }
  ~Maildir() override { Abandon(); }

  void Begin() override {
    Abandon();
    name_ = UniqueName();
    tmp_ = dir_ + "/tmp/" + name_;
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) FailOn("create", tmp_);
    pending_.emplace(tmp_);
  }
  void Add(std::string_view piece) override {
    buffer_.append(piece);
    if (buffer_.size() >= kBuffered) Flush();
  }
  void Commit() override {
    Flush();
    if (::fsync(fd_) != 0) FailOn("sync", tmp_);
    const int closed = ::close(fd_);
    // Cleared before the result is checked, so that Abandon does not close the same descriptor
    // twice.
    fd_ = -1;
    if (closed != 0) FailOn("write", tmp_);
    // Linked, not renamed, so that a name already in new/ is never replaced.
    const std::string delivered = dir_ + "/new/" + name_;
    // On failure tmp_ is still set, so the next Abandon, at the latest the destructor's, removes
    // the temporary file.
    if (::link(tmp_.c_str(), delivered.c_str()) != 0) FailOn("deliver into", delivered);
    ::unlink(tmp_.c_str());
    pending_.reset();
    tmp_.clear();
    SyncDirectory(dir_ + "/new");
  }
  // Harmless when nothing is open: after Commit fd_ is -1 and tmp_ is empty, so the delivered
  // message stays.
  void Abandon() noexcept override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    pending_.reset();
    buffer_.clear();
  }
  std::string IdsPath() const override { return dir_ + "/.telwire-uidls"; }
  const std::string& Name() const override { return dir_; }

 private:
  void Flush() {
    WriteAll(fd_, buffer_, tmp_);
    buffer_.clear();
  }

  std::string dir_, name_, tmp_, buffer_;
  int fd_ = -1;
  std::optional<PendingFile> pending_;
};

class Mbox : public MailboxStore {
 public:
  explicit Mbox(const std::string& file) : file_(file) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) FailOn("open", file_);
    // Does not wait for another holder. The lock lasts as long as fd_ stays open, which is the
    // life of this object.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // Read before close, which may change errno.
      const bool held = errno == EWOULDBLOCK;
      ::close(fd_);
      if (held) throw Failure(ExitStatus::LocalFile, file_ + " is locked by another program");
      FailOn("lock", file_);
    }
  }
  ~Mbox() override {
    Abandon();
    ::close(fd_);  // and with it the lock
  }

  void Begin() override {
    Abandon();
    struct stat status {};
    if (::fstat(fd_, &status) != 0) FailOn("read the size of", file_);
    // The length to return to: if the file had 5000 bytes and 3000 of the new message were
    // written, Abandon cuts it back to 5000.
    start_ = status.st_size;
    pending_.emplace(fd_, start_);
    form_.emplace([this](std::string_view bytes) { buffer_.append(bytes); }, std::time(nullptr));
  }
  void Add(std::string_view piece) override {
    form_->Add(piece);
    if (buffer_.size() >= kBuffered) Flush();
  }
  void Commit() override {
    try {
      form_->Finish();
      Flush();
      if (::fsync(fd_) != 0) FailOn("sync", file_);
    } catch (...) {
      Abandon();
      throw;
    }
    form_.reset();
    pending_.reset();
  }
  void Abandon() noexcept override {
    // form_ is set only between Begin and the end of Commit or Abandon. Without this test, the
    // destructor would cut off the last committed message, as start_ still points before it.
    if (form_) {
      buffer_.clear();
      form_.reset();
      if (::ftruncate(fd_, start_) == 0) ::fsync(fd_);
    }
    pending_.reset();
  }
  std::string IdsPath() const override { return file_ + ".telwire-uidls"; }
  const std::string& Name() const override { return file_; }

 private:
  void Flush() {
    WriteAll(fd_, buffer_, file_);
    buffer_.clear();
  }

  std::string file_, buffer_;
  int fd_ = -1;
  off_t start_ = 0;
  std::optional<MboxForm> form_;
  std::optional<PendingTruncation> pending_;
};

}  // namespace

std::unique_ptr<MailboxStore> OpenMaildir(const std::string& dir) {
  return std::make_unique<Maildir>(dir);
}

std::unique_ptr<MailboxStore> OpenMbox(const std::string& file) {
  return std::make_unique<Mbox>(file);
}

}  // namespace telwire::cli
