#pragma once
// The progress line of a long transfer on standard error: bytes so far and the rate, with the
// percentage and the time left when the size is known. Drawn only when standard error is a
// terminal and the transfer has lasted half a second, redrawn in place, ended by a line break.

#include <chrono>
#include <cstdint>
#include <string>

namespace telwire::cli {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  /// total: the size when it is known, else -1. Drawn into the descriptor only when shown is
  /// true (the caller's choice: a terminal, and no -s or --trace).
  Progress(std::int64_t total, int descriptor, bool shown);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Counts the bytes and redraws the line at most ten times a second.
  void Advance(std::int64_t bytes);
  /// Draws the final state (when the line was shown) and ends the line.
  void Finish();

 private:
  void Draw(Clock::time_point now);

  std::int64_t total_;
  std::int64_t done_ = 0;
  int descriptor_;
  bool shown_;
  bool drawn_ = false;
  bool finished_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastDraw_{};
};

}  // namespace telwire::cli
