#pragma once
// Local files and standard input, read whole or in large blocks; every failure becomes a
// local-file Failure naming the file and the system's reason. What a command writes goes
// through OutputFile.

#include <telwire/Outcome.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace telwire::cli {

class LocalFile {
 public:
  /// Whether something of that name exists.
  static bool Exists(const std::string& path);
  /// An existing file, for reading; flags are added to open's.
  static LocalFile OpenForReading(const std::string& path, int flags = 0);
  /// An ordinary file on disk, for reading to its end: a device, a FIFO, a socket or a file of
  /// the kernel's (/proc, /sys) is refused, for its size does not tell its content and it may
  /// never end (/dev/zero).
  static LocalFile OpenOrdinary(const std::string& path);
  /// Standard input, not closed by this object.
  static LocalFile StandardInput();
  /// The file's bytes from the first, each time the opener is called (a body sent again, a
  /// mail part read twice): the file opened anew, as OpenOrdinary does when ordinaryOnly, else
  /// as OpenForReading. Its source gives -1 when the file cannot be opened or read.
  static std::function<ByteSource()> Reopening(const std::string& path, bool ordinaryOnly);

  ~LocalFile();
  LocalFile(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  LocalFile& operator=(LocalFile&&) = delete;

  /// The size in bytes of a regular file; -1 for anything else (a pipe, a terminal).
  std::int64_t Size() const;
  /// Up to length bytes; 0 at the end.
  std::size_t Read(char* buffer, std::size_t length);
  /// Everything up to the end.
  std::string ReadAll();

 private:
  LocalFile(int fd, std::string name, bool owned)
      : fd_(fd), name_(std::move(name)), owned_(owned) {}
  [[noreturn]] void Fail(const std::string& what) const;

  int fd_;
  std::string name_;
  bool owned_;
};

}  // namespace telwire::cli
