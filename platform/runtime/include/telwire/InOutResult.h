#pragma once
// The per-thread pending I/O code and the I/O check that raises it.

#include <string>

namespace telwire {

/// Sets the pending I/O code of this thread; a later code replaces an earlier one.
void SetInOutResult(int code);
/// The same with a message of its own in place of the code's usual one, for an operating
/// system's error number that happens to equal one of the file codes (Linux's 5 is EIO).
void SetInOutResult(int code, const std::string& message);

/// The pending I/O code of this thread, 0 when nothing is pending.
int InOutResult();

/// The message of an I/O code: "I/O error %d", or the file messages of the local-file codes.
std::string InOutErrorMessage(int code);

/// The I/O check: when a code is pending, clears it and throws EInOutError carrying it.
void InOutCheck();

}  // namespace telwire
