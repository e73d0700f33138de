/*
 * Counts the bytes of a transfer and keeps one terminal line up to date with them. Advance adds to
 * the count on every call but draws only when enough time has passed. Finish ignores those time
 * limits for its last drawing, and does nothing visible if no line was drawn before. The
 * destructor calls it too, so a transfer left by an exception still ends its line.
 */
#include "Progress.h"

#include <unistd.h>

#include <cstdio>

namespace telwire::cli {
namespace {

constexpr auto kQuietTime = std::chrono::milliseconds(500);  // short transfers draw nothing
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string Size(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // The last unit takes whatever is left, however large; 1536 bytes become "1.5 KiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string Duration(double seconds) {
  // Rounded before it is split, so 59.6 seconds show as 1:00 and not as 0:60.
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

void WriteAll(int descriptor, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(descriptor, text.data() + written, text.size() - written);
    if (n <= 0) return;  // a progress line is never worth failing the transfer for
    written += static_cast<std::size_t>(n);
  }
}

// "  1.5 MiB  12.0 MiB/s  27%  0:03 left": the percentage and the time left only with a known
// size.
std::string Line(std::int64_t done, std::int64_t total, double seconds) {
  // The average since the start, not the speed of the moment; the time left rests on it.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string line = "  " + Size(static_cast<double>(done)) + "  " + Size(rate) + "/s";
  if (total > 0) {
    // The cast cuts the fraction off: 999 of 1000 bytes show as 99%.
    const long percent =
        static_cast<long>(100 * static_cast<double>(done) / static_cast<double>(total));
    line += "  " + std::to_string(percent) + "%";
    if (rate > 0 && done < total)
      line += "  " + Duration(static_cast<double>(total - done) / rate) + " left";
  }
  return line;
}

}  // namespace

Progress::Progress(std::int64_t total, int descriptor, bool shown)
    : total_(total), descriptor_(descriptor), shown_(shown) {}

Progress::~Progress() { Finish(); }

void Progress::Advance(std::int64_t bytes) {
  done_ += bytes;
  if (!shown_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < kQuietTime || now - lastDraw_ < kRedrawInterval) return;
  Draw(now);
}

void Progress::Finish() {
  if (finished_) return;
  // Set before drawing, so the destructor adds no second line after an explicit Finish.
  finished_ = true;
  if (!drawn_) return;
  Draw(Clock::now());
  WriteAll(descriptor_, "\n");
}

void Progress::Draw(Clock::time_point now) {
  lastDraw_ = now;
  drawn_ = true;
  const std::chrono::duration<double> elapsed = now - start_;
  // Carriage return and "erase to the end of the line" redraw the line in place.
  WriteAll(descriptor_, "\r" + Line(done_, total_, elapsed.count()) + "\x1b[K");
}

}  // namespace telwire::cli
