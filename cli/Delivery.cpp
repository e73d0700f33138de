/*
 * Lends the library callbacks that move bytes to or from a local file while counting them. A local
 * Failure does not pass through the library as an exception: the callback stores it and returns
 * false or -1, and Finish, called after the transfer, throws it.
 */
#include "Delivery.h"

#include <unistd.h>

namespace telwire::cli {

Delivery::Delivery(OutputFile& out, bool showProgress, std::function<std::int64_t()> total)
    : out_(out), showProgress_(showProgress), total_(std::move(total)) {}

ByteSink Delivery::Sink() {
  // The callback holds this, so the Delivery must outlive it.
  return [this](std::string_view bytes) {
    try {
      if (!progress_)
        progress_ = std::make_unique<Progress>(total_(), STDERR_FILENO, showProgress_);
      // Written before it is counted, so bytes whose write failed do not show as progress.
      out_.Write(bytes.data(), bytes.size());
      progress_->Advance(static_cast<std::int64_t>(bytes.size()));
      return true;
    } catch (const Failure& failure) {
      failure_ = failure;
      return false;
    }
  };
}

void Delivery::Finish() {
  // A transfer that brought no bytes has no progress line to end.
  if (progress_) progress_->Finish();
  if (failure_) throw *failure_;
}

Supply::Supply(LocalFile& in, bool showProgress)
    : in_(in), progress_(in.Size(), STDERR_FILENO, showProgress) {}

ByteSource Supply::Source() {
  return [this](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
    try {
      const std::size_t n = in_.Read(buffer, capacity);
      progress_.Advance(static_cast<std::int64_t>(n));
      return static_cast<std::ptrdiff_t>(n);
    } catch (const Failure& failure) {
      failure_ = failure;
      return -1;
    }
  };
}

void Supply::Finish() {
  progress_.Finish();
  if (failure_) throw *failure_;
}

}  // namespace telwire::cli
