#pragma once
// What the program takes from the library's trace sink while one command runs: with --trace,
// the explained transcript on standard error as the dialogue happens; and, with it or without,
// the size the client was told for a retrieval it began, for the progress line.

#include <telwire/Transcript.h>

#include <cstdint>
#include <optional>

#include "Arguments.h"

namespace telwire::cli {

class DialogueTrace {
 public:
  DialogueTrace(TranscriptProtocol protocol, const Arguments& arguments);
  /// Takes the sink away.
  ~DialogueTrace();
  DialogueTrace(const DialogueTrace&) = delete;
  DialogueTrace& operator=(const DialogueTrace&) = delete;

  /// The size the server announced for the retrieval under way, or -1.
  std::int64_t Announced() const { return announced_; }

 private:
  void Take(const TraceEvent& event);

  std::optional<Transcript> transcript_;  ///< only with --trace
  std::int64_t announced_ = -1;
};

}  // namespace telwire::cli
