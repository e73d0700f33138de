#pragma once
// Where a command writes what it received: standard output ("-"), or NAME.part beside the
// target, renamed to NAME only once the transfer has succeeded, so that a failure, a refusal
// or Ctrl-C never destroys the file that was there. A target that is a symbolic link is
// followed: the part file is written beside the file the link leads to and renamed there, and
// the link stays. The part file is made at once, before anything is asked of a server: a
// target that cannot be written (a missing folder, a folder, no permission) is refused first,
// and nothing existing is truncated by the check. A device or FIFO is written in place.
//
// What a transfer that does not finish leaves: for a download, what arrived stays in
// NAME.part, which --continue resumes; for the rest (a header file, a mailbox's output), the
// part file goes.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "Failure.h"
#include "Interruption.h"

namespace telwire::cli {

class OutputFile {
 public:
  enum class Leftover { Discarded, KeptAsPart };
  /// "-" is standard output. Throws a local-file Failure naming the path.
  explicit OutputFile(const std::string& path, Leftover leftover = Leftover::Discarded);
  /// For --continue: written on at the end of NAME.part, or, when only NAME is there (a
  /// partial another tool left), of NAME itself; else a new NAME.part. What it held is
  /// Resumed(); a failure keeps what arrived.
  static std::unique_ptr<OutputFile> Resuming(const std::string& path);
  /// Not committed: the part file is kept or deleted as Leftover says; the target stays.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool IsStandardOutput() const { return standardOutput_; }
  /// The bytes the file held when it was opened for resuming; 0 for any other.
  std::int64_t Resumed() const { return resumed_; }
  /// The bytes it holds now: Resumed() and what was written since.
  std::int64_t Size() const { return resumed_ + written_; }
  /// When the resumed file was last changed (whole seconds); -1 when nothing was resumed.
  std::time_t ResumedModified() const { return resumedModified_; }
  /// Drops what was resumed: the transfer starts again from the first byte.
  void Restart();
  /// The server's time of the file's last change, kept as the file's own however it grows,
  /// so that a later resume can ask whether the server's file is still the same.
  void KeepModified(std::time_t when) { modified_ = when; }
  /// All the bytes, or a local-file Failure.
  void Write(const char* data, std::size_t length);
  void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
  /// Closes the file and puts it in the target's place (a failure the system noticed only on
  /// closing, a full disk say, is a local-file Failure and leaves the target as it was).
  void Commit();
  /// The failure, saying where what arrived is kept when something is.
  Failure Telling(const Failure& failure) const;

 private:
  OutputFile(const std::string& path, Leftover leftover, bool resuming);
  void OpenPart(bool truncate);
  [[noreturn]] void Fail(const std::string& what) const;
  // The server's time of the file's last change, set on the file once its writes are over (at
  // its close, or by a signal's handler); at each write when no handler's slot is free.
  void StampAfterWrite();
  void Stamp() const;

  std::string shown_;   ///< the name as given, for messages
  std::string target_;  ///< where the finished file lands: the end of any symbolic links
  std::string part_;    ///< target_ + ".part"
  bool standardOutput_;
  Leftover leftover_;
  bool inPlace_ = false;  ///< writing the target itself (a device, a FIFO, a resumed NAME)
  bool committed_ = false;
  int descriptor_ = -1;
  unsigned targetMode_ = 0;  ///< an existing target's permissions, lent to its replacement
  std::int64_t resumed_ = 0, written_ = 0;
  std::time_t resumedModified_ = -1, modified_ = -1;
  std::unique_ptr<PendingFile> pending_;
  std::unique_ptr<KeptFile> kept_;
  std::unique_ptr<PendingTimestamp> stamp_;
};

}  // namespace telwire::cli
