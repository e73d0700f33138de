#include "telwire/FailureText.h"

#include <cstdint>

#include "telwire/Conversion.h"

namespace telwire {
namespace {

// A time limit as the user reads it: "10 min", "30 s", or "400 ms" when not whole seconds.
std::string Duration(std::chrono::milliseconds limit) {
  constexpr std::int64_t kMinute = 60'000;
  if (limit.count() >= kMinute && limit.count() % kMinute == 0)
    return IntToStr(limit.count() / kMinute) + " min";
  if (limit.count() % 1000 == 0) return IntToStr(limit.count() / 1000) + " s";
  return IntToStr(limit.count()) + " ms";
}

// A count of bytes as the user reads it: "1 KiB", or "100 bytes".
std::string Amount(std::size_t bytes) {
  if (bytes != 0 && bytes % 1024 == 0)
    return IntToStr(static_cast<std::int64_t>(bytes / 1024)) + " KiB";
  return IntToStr(static_cast<std::int64_t>(bytes)) + " bytes";
}

}  // namespace

std::string ConnectionFailureText(ConnectionFailure failure) {
  return ConnectionFailureText(failure, SocketTimeLimits().wait);
}

std::string ConnectionFailureText(ConnectionFailure failure, std::chrono::milliseconds wait) {
  const TimeLimits& limits = SocketTimeLimits();
  switch (failure) {
    case ConnectionFailure::None: break;
    case ConnectionFailure::TimedOut: return "The server did not answer within " + Duration(wait);
    case ConnectionFailure::TooSlow:
      return "The server sent less than " + Amount(limits.lowSpeedBytes) + " in " +
             Duration(limits.lowSpeedTime);
    case ConnectionFailure::Broken: return "The connection broke off";
  }
  return "";
}

std::string SendStallText(SocketHandle socket) {
  if (HowConnectionStalled(socket) != StalledWait::Room) return "";
  const TimeLimits& limits = SocketTimeLimits();
  if (HowConnectionFailed(socket) == ConnectionFailure::TooSlow)
    return "The server took less than " + Amount(limits.lowSpeedBytes) + " in " +
           Duration(limits.lowSpeedTime);
  return "The server took no data for " + Duration(limits.wait);
}

}  // namespace telwire
