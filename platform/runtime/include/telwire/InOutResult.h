#pragma once
// The per-thread pending I/O code and the I/O check that raises it.

#include <string>

#include "telwire/Export.h"

namespace telwire {

/// Sets the pending I/O code of this thread; a later code replaces an earlier one.
TELWIRE_API void SetInOutResult(int code);
/// The same with a message of its own in place of the code's usual one, for an operating
/// system's error number that happens to equal one of the file codes (Linux's 5 is EIO).
TELWIRE_API void SetInOutResult(int code, const std::string& message);

/// The pending I/O code of this thread, 0 when nothing is pending.
TELWIRE_API int InOutResult();

/// The message of an I/O code: "I/O error %d", or the file messages of the local-file codes.
TELWIRE_API std::string InOutErrorMessage(int code);

/// The I/O check: when a code is pending, clears it and throws EInOutError carrying it.
TELWIRE_API void InOutCheck();

}  // namespace telwire
