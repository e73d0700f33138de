#include "Interruption.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace telwire::cli {
namespace {

// Transfers side by side (get -Z) each hold one.
constexpr int kSlots = 64;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Written only outside the handler; a slot's path is complete before its state is Set, so the
// handler reads only whole paths. Threads claim slots with an atomic exchange (lock-free, so
// the handler may read the states).
enum SlotState : int { Free, Writing, Set };
char pendingPaths[kSlots][PATH_MAX];
std::atomic<int> pendingState[kSlots] = {};
static_assert(std::atomic<int>::is_always_lock_free);
char keptNote[PATH_MAX + 64];
volatile sig_atomic_t keptNoteLength = 0;
// Mailbox files whose appended tail a signal cuts off again.
constexpr int kTruncations = 4;
volatile sig_atomic_t truncatedDescriptors[kTruncations] = {-1, -1, -1, -1};
off_t truncatedSizes[kTruncations] = {};
// Part files whose modification time a signal sets, each slot the descriptor plus one: 0 for
// a free slot, -1 for one being filled (its time is written before its descriptor, which the
// handler reads first).
std::atomic<int> stampedDescriptors[kSlots] = {};
std::time_t stampedTimes[kSlots] = {};
termios savedTerminal{};
volatile sig_atomic_t terminalDescriptor = -1;

// Only async-signal-safe calls: tcsetattr, futimens, unlink, ftruncate, write, raise.
void CleanUpAndEnd(int signal) {
  if (terminalDescriptor >= 0) ::tcsetattr(terminalDescriptor, TCSANOW, &savedTerminal);
  for (int i = 0; i < kSlots; ++i) {
    if (const int slot = stampedDescriptors[i].load(); slot > 0) {
      const timespec times[2] = {{0, UTIME_OMIT}, {stampedTimes[i], 0}};
      ::futimens(slot - 1, times);
    }
  }
  if (const sig_atomic_t length = keptNoteLength; length > 0) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, keptNote, length);
  }
  for (int i = 0; i < kSlots; ++i)
    if (pendingState[i].load() == Set) ::unlink(pendingPaths[i]);
  for (int i = 0; i < kTruncations; ++i)
    if (truncatedDescriptors[i] >= 0) (void)::ftruncate(truncatedDescriptors[i], truncatedSizes[i]);
  // The handler was reset to the default on entry, and the signal is not blocked within it
  // (SA_RESETHAND, SA_NODEFER): raising it again ends the program as the signal would have.
  ::raise(signal);
}

}  // namespace

void CleanUpOnSignals() {
  struct sigaction action {};
  action.sa_handler = CleanUpAndEnd;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) {
    struct sigaction previous {};
    // A signal the caller's shell ignores (nohup, a background job's SIGINT) stays ignored.
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

PendingFile::PendingFile(const std::string& path) : slot_(-1) {
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int free = Free;
    if (!pendingState[i].compare_exchange_strong(free, Writing)) continue;
    std::memcpy(pendingPaths[i], path.c_str(), path.size() + 1);
    pendingState[i].store(Set);
    slot_ = i;
    return;
  }
}

PendingFile::~PendingFile() {
  if (slot_ >= 0) pendingState[slot_].store(Free);
}

KeptFile::KeptFile(const std::string& path) {
  const std::string note = "telwire: what arrived is kept in " + path + "\n";
  if (note.size() > sizeof keptNote) return;
  keptNoteLength = 0;
  std::memcpy(keptNote, note.data(), note.size());
  keptNoteLength = static_cast<sig_atomic_t>(note.size());
}

KeptFile::~KeptFile() { keptNoteLength = 0; }

PendingTruncation::PendingTruncation(int descriptor, off_t size) : slot_(-1) {
  for (int i = 0; i < kTruncations; ++i) {
    if (truncatedDescriptors[i] >= 0) continue;
    truncatedSizes[i] = size;  // before the descriptor, which the handler reads first
    truncatedDescriptors[i] = descriptor;
    slot_ = i;
    return;
  }
}

PendingTruncation::~PendingTruncation() {
  if (slot_ >= 0) truncatedDescriptors[slot_] = -1;
}

PendingTimestamp::PendingTimestamp(int descriptor, std::time_t modified) : descriptor_(descriptor) {
  for (int i = 0; i < kSlots; ++i) {
    int free = 0;
    if (!stampedDescriptors[i].compare_exchange_strong(free, -1)) continue;
    stampedTimes[i] = modified;
    stampedDescriptors[i].store(descriptor + 1);
    slot_ = i;
    return;
  }
}

PendingTimestamp::~PendingTimestamp() {
  if (slot_ >= 0) stampedDescriptors[slot_].store(0);
}

TerminalRestorer::TerminalRestorer(int descriptor, const termios& settings) {
  savedTerminal = settings;
  terminalDescriptor = descriptor;
}

TerminalRestorer::~TerminalRestorer() { terminalDescriptor = -1; }

}  // namespace telwire::cli
