#include "Interruption.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace telwire::cli {
namespace {

constexpr int kSlots = 4;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Written only outside the handler; a slot's path is complete before its flag is set, so the
// handler reads only whole paths.
char pendingPaths[kSlots][PATH_MAX];
volatile sig_atomic_t pendingUsed[kSlots] = {};
volatile sig_atomic_t truncatedDescriptors[kSlots] = {-1, -1, -1, -1};
off_t truncatedSizes[kSlots] = {};
termios savedTerminal{};
volatile sig_atomic_t terminalDescriptor = -1;

// Only async-signal-safe calls: tcsetattr, unlink, ftruncate, raise.
void CleanUpAndEnd(int signal) {
  if (terminalDescriptor >= 0) ::tcsetattr(terminalDescriptor, TCSANOW, &savedTerminal);
  for (int i = 0; i < kSlots; ++i)
    if (pendingUsed[i]) ::unlink(pendingPaths[i]);
  for (int i = 0; i < kSlots; ++i)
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
    if (pendingUsed[i]) continue;
    std::memcpy(pendingPaths[i], path.c_str(), path.size() + 1);
    pendingUsed[i] = 1;
    slot_ = i;
    return;
  }
}

PendingFile::~PendingFile() {
  if (slot_ >= 0) pendingUsed[slot_] = 0;
}

PendingTruncation::PendingTruncation(int descriptor, off_t size) : slot_(-1) {
  for (int i = 0; i < kSlots; ++i) {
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

TerminalRestorer::TerminalRestorer(int descriptor, const termios& settings) {
  savedTerminal = settings;
  terminalDescriptor = descriptor;
}

TerminalRestorer::~TerminalRestorer() { terminalDescriptor = -1; }

}  // namespace telwire::cli
