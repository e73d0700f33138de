#include "telwire/Trace.h"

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

}  // namespace telwire
