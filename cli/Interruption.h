#pragma once
// What a signal that ends the program (Ctrl-C, a hang-up, a kill, a closed pipe) still undoes
// before the program goes: a replacement file not yet renamed into place is deleted, so the
// file it was to replace stays as it was (or, for a download's part file, kept and named on
// standard error), and a terminal whose echo is off gets its settings
// back. The signal then ends the program as it would have.

#include <sys/types.h>
#include <termios.h>

#include <ctime>
#include <string>

namespace telwire::cli {

/// Installs the handlers, once, at the start of main.
void CleanUpOnSignals();

/// While it lives, a signal deletes the file of that path (a few at once at most; beyond
/// them the file is left).
class PendingFile {
 public:
  explicit PendingFile(const std::string& path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

 private:
  int slot_;
};

/// While it lives, a signal tells that the file of that path keeps what arrived (one at a
/// time; the newest is told).
class KeptFile {
 public:
  explicit KeptFile(const std::string& path);
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
};

/// While it lives, a signal cuts the file of that descriptor back to the size given: what was
/// appended to a mailbox file since is taken off again (a few at once at most).
class PendingTruncation {
 public:
  PendingTruncation(int descriptor, off_t size);
  ~PendingTruncation();
  PendingTruncation(const PendingTruncation&) = delete;
  PendingTruncation& operator=(const PendingTruncation&) = delete;

 private:
  int slot_;
};

/// While it lives, a signal sets the modification time of the file of that descriptor to the
/// time given (a download's part file, whose time a later resume asks the server about), so
/// that the writes need not set it each. Held() is false when no slot was free.
class PendingTimestamp {
 public:
  PendingTimestamp(int descriptor, std::time_t modified);
  ~PendingTimestamp();
  PendingTimestamp(const PendingTimestamp&) = delete;
  PendingTimestamp& operator=(const PendingTimestamp&) = delete;
  bool Held() const { return slot_ >= 0; }
  int descriptor() const { return descriptor_; }

 private:
  int slot_ = -1;
  int descriptor_;
};

/// While it lives, a signal gives the terminal of descriptor back the settings given.
class TerminalRestorer {
 public:
  TerminalRestorer(int descriptor, const termios& settings);
  ~TerminalRestorer();
  TerminalRestorer(const TerminalRestorer&) = delete;
  TerminalRestorer& operator=(const TerminalRestorer&) = delete;
};

}  // namespace telwire::cli
