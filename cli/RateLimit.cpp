/*
 * Reads a rate and holds a transfer to it. PacedBody wraps a body so that each read asks RateLimit
 * for a piece size, then reports the bytes that came, which may sleep.
 */
#include "RateLimit.h"

#include <telwire/AsciiText.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>

#include "Failure.h"

namespace telwire::cli {

std::uint64_t ParseRate(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && (IsDigit(text[digits]) || text[digits] == '.')) ++digits;
  // The number may start or end with its point: ".5k" is 0.5 * 1024 = 512 bytes a second.
  const std::string number = text.substr(0, digits);
  const std::string unit = text.substr(digits);
  double scale = 1;
  if (unit == "k" || unit == "K")
    scale = 1024.0;
  else if (unit == "m" || unit == "M")
    scale = 1024.0 * 1024;
  else if (unit == "g" || unit == "G")
    scale = 1024.0 * 1024 * 1024;
  else if (!unit.empty())
    scale = 0;
  const bool wellFormed = !number.empty() && std::count(number.begin(), number.end(), '.') <= 1 &&
                          number != "." && scale != 0;
  const double rate = wellFormed ? std::stod(number) * scale : 0;
  // "0.5" is refused, since the cast below would make it 0, which RateLimit takes as no limit.
  if (!wellFormed || !(rate >= 1) || rate > 1e15)
    throw UsageError("--limit-rate \"" + text +
                     "\" is not a rate (bytes a second, with k, m or g: 200k, 1.5m)");
  return static_cast<std::uint64_t>(rate);
}

void RateLimit::Pace(std::size_t bytes) {
  if (rate_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!start_) start_ = now;
  moved_ += bytes;
  // Counted from the start, not from the last piece: 4096 bytes at 2048 a second are due 2 seconds
  // after start_.
  const auto due =
      *start_ +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(moved_) / static_cast<double>(rate_)));
  if (due > now) std::this_thread::sleep_until(due);
}

std::size_t RateLimit::Piece(std::size_t capacity) const {
  if (rate_ == 0) return capacity;
  // 204800 a second gives pieces of 25600; 1000 a second gives 1024, not 125.
  return std::min<std::uint64_t>(capacity, std::max<std::uint64_t>(rate_ / 8, 1024));
}

BodyOpener PacedBody(BodyOpener body, std::uint64_t bytesPerSecond) {
  if (!body || bytesPerSecond == 0) return body;
  return [body = std::move(body), bytesPerSecond]() -> ByteSource {
    ByteSource source = body();
    if (!source) return source;
    // Held by pointer, so copies of the source share one count; reopening the body starts a new
    // one.
    auto limit = std::make_shared<RateLimit>(bytesPerSecond);
    return [source = std::move(source), limit](char* buffer, std::size_t capacity) {
      const std::ptrdiff_t n = source(buffer, limit->Piece(capacity));
      if (n > 0) limit->Pace(static_cast<std::size_t>(n));
      return n;
    };
  };
}

}  // namespace telwire::cli
