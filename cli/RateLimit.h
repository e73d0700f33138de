#pragma once
// --limit-rate: a transfer's average rate held at or below a limit, in either direction, as
// curl holds it: after each piece, the transfer sleeps for as long as the bytes so far are
// ahead of where the limit would have them since its first piece. Never a busy wait.

#include <telwire/HttpTransfer.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace telwire::cli {

/// curl's rate: bytes a second, a number with an optional k, m or g (powers of 1024, either
/// case), "1.5m" too. A usage Failure for anything else, and for less than 1 byte a second.
std::uint64_t ParseRate(const std::string& text);

class RateLimit {
 public:
  /// At most bytesPerSecond on average; 0 for no limit.
  explicit RateLimit(std::uint64_t bytesPerSecond) : rate_(bytesPerSecond) {}
  /// Counts the bytes of a piece that moved, sleeping while the transfer is ahead of the limit.
  void Pace(std::size_t bytes);
  /// The most bytes one piece should carry, so that the rate holds within the second: an
  /// eighth of a second's worth, at least 1 KiB and at most capacity.
  std::size_t Piece(std::size_t capacity) const;

 private:
  std::uint64_t rate_;
  std::uint64_t moved_ = 0;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

/// The request's body, each time it is opened, read in pieces paced by a limit of its own.
BodyOpener PacedBody(BodyOpener body, std::uint64_t bytesPerSecond);

}  // namespace telwire::cli
