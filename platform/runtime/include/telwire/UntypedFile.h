#pragma once
// Untyped local files of one-byte records. Every step ends with the I/O check, which raises
// EInOutError with the file messages ("File not found", "Disk full", ...). Sizes and counts
// are 64-bit, so files of 2 GiB and more are handled whole.

#include <cstdint>
#include <string>

#include "telwire/Export.h"

namespace telwire {

/// A local file; the record owns its descriptor and closes it when it goes.
struct TELWIRE_API UntypedFile {
  int descriptor = -1;
  std::string name;
  /// Bytes written and not yet handed to the system: the writes to an ordinary file opened for
  /// writing are gathered, as the platform's files gather them, and go out when the buffer is
  /// full, and on close, on any other step on the file and when the record goes.
  std::string pending;
  bool buffered = false;

  UntypedFile() = default;
  UntypedFile(const UntypedFile&) = delete;
  UntypedFile& operator=(const UntypedFile&) = delete;
  ~UntypedFile();
};

/// Names the file for the steps that follow; an open file stays open under its old name.
TELWIRE_API void AssignFile(UntypedFile& file, const std::string& name);
/// Opens the existing file for reading; the open never waits (a FIFO without a writer). Raises
/// 2 when it does not exist, 3 for a bad name, 4 when too many files are open, 5 when access
/// is denied.
TELWIRE_API void OpenExisting(UntypedFile& file);
/// Creates the file, or empties and replaces an existing one, for writing. Raises as above.
TELWIRE_API void CreateOrReplace(UntypedFile& file);
/// The file's size in bytes. Raises 103 when the file is not open.
TELWIRE_API std::int64_t FileSize(UntypedFile& file);
/// Reads exactly count bytes; fewer raise I/O error 100 "Read beyond end of file".
TELWIRE_API void BlockRead(UntypedFile& file, char* buffer, std::int64_t count);
/// Writes exactly count bytes; fewer raise I/O error 101 "Disk full". To an ordinary file opened
/// for writing the bytes may wait in the record's buffer: a failure to write them then raises
/// at a later write or at the close.
TELWIRE_API void BlockWrite(UntypedFile& file, const char* buffer, std::int64_t count);
/// Closes the file. Raises 103 when it is not open.
TELWIRE_API void CloseFile(UntypedFile& file);

/// Whether the open file is an ordinary file on disk, whose size tells its content: false for
/// a FIFO, a device, a socket, a directory and the kernel's files (/proc, /sys). Raises 103
/// when it is not open.
TELWIRE_API bool IsRegularFile(UntypedFile& file);
/// Opens for writing the file that is to take target's place. When target is missing or an
/// ordinary file, that is a new empty file of a name of its own beside target, to be put in
/// place with RenameFile once complete (true); an existing target must be one that may be
/// written (else 5, before anything is created), and lends the new file its permissions.
/// Anything else (a directory, a device, a FIFO, a symbolic link) is opened in place as
/// CreateOrReplace opens it (false). Raises as CreateOrReplace.
TELWIRE_API bool CreateReplacement(UntypedFile& file, const std::string& target);
/// Renames the (closed) file to newName, replacing a file of that name, and names the record
/// after it. Raises as the opens do (2, 3, 5, or "I/O error %d").
TELWIRE_API void RenameFile(UntypedFile& file, const std::string& newName);
/// Deletes the (closed) file. Raises as the opens do.
TELWIRE_API void EraseFile(UntypedFile& file);

/// Makes a failed file call's Linux error number the pending I/O code: no such file 2, a bad
/// name 3, too many open files 4, no permission 5, no space 101; any other number keeps its
/// value with the message "I/O error %d", also where it equals one of those codes.
TELWIRE_API void SetFileError(int linuxError);

}  // namespace telwire
