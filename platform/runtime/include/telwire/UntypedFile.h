#pragma once
// Untyped local files of one-byte records. Every step ends with the I/O check, which raises
// EInOutError with the file messages ("File not found", "Disk full", ...).

#include <cstdint>
#include <string>

namespace telwire {

/// A local file; the record owns its descriptor and closes it when it goes.
struct UntypedFile {
  int descriptor = -1;
  std::string name;

  UntypedFile() = default;
  UntypedFile(const UntypedFile&) = delete;
  UntypedFile& operator=(const UntypedFile&) = delete;
  ~UntypedFile();
};

/// Names the file for the steps that follow.
void AssignFile(UntypedFile& file, const std::string& name);
/// Opens the existing file for reading.
void OpenExisting(UntypedFile& file);
/// Creates the file, or empties and replaces an existing one.
void CreateOrReplace(UntypedFile& file);
/// The file's size in bytes.
std::int64_t FileSize(UntypedFile& file);
/// Reads exactly count bytes; fewer raise I/O error 100 "Read beyond end of file".
void BlockRead(UntypedFile& file, char* buffer, std::int64_t count);
/// Writes exactly count bytes; fewer raise I/O error 101 "Disk full".
void BlockWrite(UntypedFile& file, const char* buffer, std::int64_t count);
/// Closes the file.
void CloseFile(UntypedFile& file);

}  // namespace telwire
