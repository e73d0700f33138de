#include "telwire/Trace.h"

#include <arpa/inet.h>

#include <utility>

namespace telwire {
namespace {

TraceSink& Sink() {
  static TraceSink sink;
  return sink;
}

}  // namespace

void SetTraceSink(TraceSink sink) {
  Sink() = std::move(sink);
  detail::traceOn = static_cast<bool>(Sink());
}

void detail::DeliverTrace(const TraceEvent& event) { Sink()(event); }

void TraceConnected(SocketHandle socket, IPv4Address address, Port port) {
  if (!TraceOn()) return;
  const in_addr peer{address};
  char dotted[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer, dotted, sizeof dotted);
  detail::DeliverTrace({TraceKind::Connected, socket, dotted, port});
}

}  // namespace telwire
