#include "DialogueTrace.h"

#include <iostream>

namespace telwire::cli {

DialogueTrace::DialogueTrace(TranscriptProtocol protocol, const Arguments& arguments) {
  if (arguments.Has("trace")) transcript_.emplace(protocol);
  SetTraceSink([this](const TraceEvent& event) { Take(event); });
}

DialogueTrace::~DialogueTrace() { SetTraceSink({}); }

void DialogueTrace::Take(const TraceEvent& event) {
  // The client tells what it announced; the program reads nothing of the dialogue itself.
  if (event.kind == TraceKind::Note && event.note == TraceNote::RetrievalStarted)
    announced_ = event.number;
  if (!transcript_) return;
  for (const std::string& line : transcript_->Explain(event)) std::cerr << line << '\n';
  std::cerr.flush();
}

}  // namespace telwire::cli
