#include "telwire/Trace.h"

#include <arpa/inet.h>

#include <map>
#include <utility>

namespace telwire {
namespace {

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
  Sink() = std::move(sink);
  Announced().clear();
  detail::traceOn = static_cast<bool>(Sink());
}

void detail::DeliverTrace(const TraceEvent& event) { Sink()(event); }

void TraceConnected(SocketHandle socket, IPv4Address address, Port port) {
  if (!TraceOn()) return;
  Announced()[socket] = false;
  const in_addr peer{address};
  char dotted[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer, dotted, sizeof dotted);
  detail::DeliverTrace({TraceKind::Connected, socket, dotted, port});
}

void TraceInputEnded(SocketHandle socket, ConnectionFailure failure) {
  if (!TraceOn()) return;
  const auto found = Announced().find(socket);
  if (found == Announced().end() || found->second) return;
  found->second = true;
  detail::DeliverTrace(
      {TraceKind::InputEnded, socket, FailureName(failure), static_cast<std::int64_t>(failure)});
}

void TraceClosed(SocketHandle socket) {
  if (!TraceOn()) return;
  const auto found = Announced().find(socket);
  if (found == Announced().end()) return;
  Announced().erase(found);
  detail::DeliverTrace({TraceKind::Closed, socket, {}});
}

}  // namespace telwire
