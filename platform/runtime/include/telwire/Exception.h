#pragma once
// The exception kinds of the runtime. Only the window, the runtime's own checks and the
// text-to-integer conversion raise them; the socket layer and the clients return codes.

#include <stdexcept>
#include <string>

#include "telwire/Export.h"

namespace telwire {

/// The generic exception: carries the message the error box shows.
class TELWIRE_API Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message), message_(message) {}
  /// The whole message, NUL bytes included (what() stops at the first one).
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

/// An I/O error raised by the I/O check; Code() is the pending code that was raised.
class TELWIRE_API EInOutError : public Exception {
 public:
  EInOutError(int code, const std::string& message) : Exception(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

/// A text that is not a valid integer.
class TELWIRE_API EConvertError : public Exception {
 public:
  using Exception::Exception;
};

/// A buffer that cannot be allocated; its message is "Out of memory".
class TELWIRE_API EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
};

}  // namespace telwire
