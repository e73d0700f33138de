/*
 * A failed step leaves its code in a per-thread slot, and InOutCheck later turns it into one
 * EInOutError, so both must run on the same thread.
 */
#include "telwire/InOutResult.h"

#include "telwire/Exception.h"

namespace telwire {
namespace {
thread_local int pendingCode = 0;
thread_local std::string pendingMessage;  // empty: the code's usual message
}  // namespace

void SetInOutResult(int code) {
  pendingCode = code;
  // Without this, InOutCheck would raise the new code with an earlier code's text.
  pendingMessage.clear();
}

void SetInOutResult(int code, const std::string& message) {
  pendingCode = code;
  pendingMessage = message;
}

int InOutResult() { return pendingCode; }

std::string InOutErrorMessage(int code) {
  switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    case 106: return "Invalid numeric input";
    default: return "I/O error " + std::to_string(code);
  }
}

void InOutCheck() {
  const int code = pendingCode;
  if (code == 0) return;
  const std::string message = pendingMessage.empty() ? InOutErrorMessage(code) : pendingMessage;
  // Cleared before the throw, so a later check does not raise the same code again.
  pendingCode = 0;
  pendingMessage.clear();
  throw EInOutError(code, message);
}

}  // namespace telwire
