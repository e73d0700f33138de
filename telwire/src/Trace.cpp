#include "telwire/Trace.h"

#include <map>
#include <mutex>
#include <utility>

namespace telwire {
namespace {

// Guards the sink and the table below, and is held while the sink runs: events of several
// threads reach it one at a time.
std::recursive_mutex& TraceLock() {
  static std::recursive_mutex lock;
  return lock;
}

TraceSink& Sink() {
  static TraceSink sink;
  return sink;
}

// The connections told as made while the trace was on, each with whether its end of input
// has been told.
std::map<SocketHandle, bool>& Announced() {
  static std::map<SocketHandle, bool> announced;
  return announced;
}

const char* FailureName(ConnectionFailure failure) {
  switch (failure) {
    case ConnectionFailure::None: break;
    case ConnectionFailure::TimedOut: return "timed out";
    case ConnectionFailure::TooSlow: return "too slow";
    case ConnectionFailure::Broken: return "broken";
  }
  return "closed by the peer";
}

}  // namespace

void SetTraceSink(TraceSink sink) {
  const std::lock_guard lock(TraceLock());
  Sink() = std::move(sink);
  Announced().clear();
  detail::traceOn = static_cast<bool>(Sink());
}

void detail::DeliverTrace(const TraceEvent& event) {
  const std::lock_guard lock(TraceLock());
  if (Sink()) Sink()(event);  // cleared since the caller looked
}

void TraceConnected(SocketHandle socket, std::string_view address, Port port) {
  if (!TraceOn()) return;
  const std::lock_guard lock(TraceLock());
  Announced()[socket] = false;
  detail::DeliverTrace({TraceKind::Connected, socket, address, port});
}

void TraceInputEnded(SocketHandle socket, ConnectionFailure failure) {
  if (!TraceOn()) return;
  const std::lock_guard lock(TraceLock());
  const auto found = Announced().find(socket);
  if (found == Announced().end() || found->second) return;
  found->second = true;
  detail::DeliverTrace(
      {TraceKind::InputEnded, socket, FailureName(failure), static_cast<std::int64_t>(failure)});
}

void TraceClosed(SocketHandle socket) {
  if (!TraceOn()) return;
  const std::lock_guard lock(TraceLock());
  const auto found = Announced().find(socket);
  if (found == Announced().end()) return;
  Announced().erase(found);
  detail::DeliverTrace({TraceKind::Closed, socket, {}});
}

}  // namespace telwire
