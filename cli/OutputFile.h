#pragma once
// Where a command writes what it received: standard output ("-"), or a file written beside
// its target and renamed into its place only once the transfer has succeeded, so that a
// failure, a refusal or Ctrl-C never destroys the file that was there. The file beside is
// created at once, before anything is asked of a server: a target that cannot be written (a
// missing folder, a folder, no permission) is refused first.

#include <telwire/UntypedFile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Interruption.h"

namespace telwire::cli {

class OutputFile {
 public:
  /// "-" is standard output. Throws a local-file Failure naming the path.
  explicit OutputFile(const std::string& path);
  /// For a resumed transfer: an existing file, written at its end in place (so what came
  /// before a failure stays for the next try). Its size is Resumed().
  static std::unique_ptr<OutputFile> Appending(const std::string& path);
  /// Not committed: the file beside is deleted and the target stays as it was.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool IsStandardOutput() const { return standardOutput_; }
  /// The bytes the file held when it was opened for appending; 0 for any other.
  std::int64_t Resumed() const { return resumed_; }
  /// All the bytes, or a local-file Failure.
  void Write(const char* data, std::size_t length);
  void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
  /// Closes the file and puts it in the target's place (a failure the system noticed only on
  /// closing, a full disk say, is a local-file Failure and leaves the target as it was).
  void Commit();

 private:
  OutputFile() : standardOutput_(false) {}
  [[noreturn]] void Fail(const std::string& what) const;

  std::string target_;
  bool standardOutput_;
  bool beside_ = false;  ///< written beside the target, not in its place (a device, a FIFO)
  bool committed_ = false;
  std::int64_t resumed_ = 0;
  UntypedFile file_;
  std::unique_ptr<PendingFile> pending_;
};

}  // namespace telwire::cli
