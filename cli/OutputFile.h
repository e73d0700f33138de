#pragma once
// Where a command writes what it received: standard output ("-"), or a file written beside
// its target and renamed into its place only once the transfer has succeeded, so that a
// failure, a refusal or Ctrl-C never destroys the file that was there. The file beside is
// created at once, before anything is asked of a server: a target that cannot be written (a
// missing folder, a folder, no permission) is refused first.

#include <telwire/UntypedFile.h>

#include <cstddef>
#include <memory>
#include <string>

#include "Interruption.h"

namespace telwire::cli {

class OutputFile {
 public:
  /// "-" is standard output. Throws a local-file Failure naming the path.
  explicit OutputFile(const std::string& path);
  /// Not committed: the file beside is deleted and the target stays as it was.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool IsStandardOutput() const { return standardOutput_; }
  /// All the bytes, or a local-file Failure.
  void Write(const char* data, std::size_t length);
  void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
  /// Closes the file and puts it in the target's place (a failure the system noticed only on
  /// closing, a full disk say, is a local-file Failure and leaves the target as it was).
  void Commit();

 private:
  [[noreturn]] void Fail(const std::string& what) const;

  std::string target_;
  bool standardOutput_;
  bool beside_ = false;  ///< written beside the target, not in its place (a device, a FIFO)
  bool committed_ = false;
  UntypedFile file_;
  std::unique_ptr<PendingFile> pending_;
};

}  // namespace telwire::cli
