#pragma once
// What the program takes from the library's trace sink while one command runs: with --trace,
// the explained transcript on standard error as the dialogue happens; without it, the progress
// of a download read through the text channel (a page's body, a retrieved message), whose
// size the server announces in its header or its reply.

#include <telwire/Transcript.h>

#include <cstdint>
#include <memory>

#include "Arguments.h"
#include "Progress.h"

namespace telwire::cli {

class DialogueTrace {
 public:
  /// Sets the sink: the transcript with --trace; else, for HTTP and POP3 when the progress line
  /// may be drawn (ShowsProgress), the progress count; else none.
  DialogueTrace(TranscriptProtocol protocol, const Arguments& arguments);
  /// Ends the progress line and takes the sink away.
  ~DialogueTrace();
  DialogueTrace(const DialogueTrace&) = delete;
  DialogueTrace& operator=(const DialogueTrace&) = delete;

 private:
  void Explain(const TraceEvent& event);
  void Count(const TraceEvent& event);

  TranscriptProtocol protocol_;
  Transcript transcript_;
  std::unique_ptr<Progress> progress_;
  bool retrieving_ = false;  ///< POP3: RETR sent, its reply not yet read
  bool counting_ = false;    ///< the body or message is under way
  std::int64_t total_ = -1;
};

/// The size a POP3 reply to RETR announces ("+OK 1234 octets"), or -1.
std::int64_t AnnouncedOctets(const std::string& reply);

}  // namespace telwire::cli
