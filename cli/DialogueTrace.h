#pragma once
// What the program takes from the library's trace sink while one command runs: with --trace,
// the explained transcript on standard error as the dialogue happens; without it, the size a
// server announces for what it is about to send (an FTP 150 reply's "(N bytes)", a POP3
// "+OK N octets"), for the progress line.

#include <telwire/Transcript.h>

#include <cstdint>
#include <string>

#include "Arguments.h"

namespace telwire::cli {

class DialogueTrace {
 public:
  DialogueTrace(TranscriptProtocol protocol, const Arguments& arguments);
  /// Takes the sink away.
  ~DialogueTrace();
  DialogueTrace(const DialogueTrace&) = delete;
  DialogueTrace& operator=(const DialogueTrace&) = delete;

  /// The size the server last announced, or -1.
  std::int64_t Announced() const { return announced_; }

 private:
  void Explain(const TraceEvent& event);
  void Watch(const TraceEvent& event);

  TranscriptProtocol protocol_;
  Transcript transcript_;
  std::int64_t announced_ = -1;
};

/// The size a POP3 reply to RETR announces ("+OK 1234 octets"), or -1.
std::int64_t AnnouncedOctets(const std::string& reply);

}  // namespace telwire::cli
