#include "DialogueTrace.h"

#include <iostream>

#include "Command.h"

namespace telwire::cli {

DialogueTrace::DialogueTrace(TranscriptProtocol protocol, const Arguments& arguments)
    : protocol_(protocol), transcript_(protocol) {
  if (arguments.Has("trace")) {
    SetTraceSink([this](const TraceEvent& event) { Explain(event); });
  } else if (protocol != TranscriptProtocol::Smtp && protocol != TranscriptProtocol::Ftp &&
             ShowsProgress(arguments)) {
    SetTraceSink([this](const TraceEvent& event) { Count(event); });
  }
}

DialogueTrace::~DialogueTrace() {
  SetTraceSink({});
  if (progress_) progress_->Finish();
}

void DialogueTrace::Explain(const TraceEvent& event) {
  for (const std::string& line : transcript_.Explain(event)) std::cerr << line << '\n';
  std::cerr.flush();
}

// The body's bytes are counted from its lines, each with the CR LF that most servers end it
// with; the line ends themselves are not told.
void DialogueTrace::Count(const TraceEvent& event) {
  const std::string line(event.text);
  if (event.kind == TraceKind::Sent) retrieving_ = line.rfind("RETR ", 0) == 0;
  // HTTP: the Content-Length, when there is one, comes right after the header's empty line.
  if (event.kind == TraceKind::InputLimited && event.number > 0) total_ = event.number;
  if (event.kind != TraceKind::Received) return;
  if (counting_) {
    if (protocol_ == TranscriptProtocol::Pop3 && line == ".") {
      counting_ = false;
      if (progress_) progress_->Finish();
      return;
    }
    if (!progress_) progress_ = std::make_unique<Progress>(total_);
    progress_->Advance(static_cast<std::int64_t>(line.size()) + 2);
  } else if (protocol_ == TranscriptProtocol::Http) {
    counting_ = line.empty();
  } else if (protocol_ == TranscriptProtocol::Pop3 && retrieving_) {
    retrieving_ = false;
    counting_ = line.rfind("+", 0) == 0;
    total_ = AnnouncedOctets(line);
  }
}

std::int64_t AnnouncedOctets(const std::string& reply) {
  // RFC 1939 does not fix the text after "+OK"; many servers say "+OK 1234 octets".
  const std::size_t words = reply.find(" octets");
  if (words == std::string::npos) return -1;
  std::size_t start = words;
  while (start > 0 && reply[start - 1] >= '0' && reply[start - 1] <= '9') --start;
  if (start == words || words - start > 18) return -1;
  return std::stoll(reply.substr(start, words - start));
}

}  // namespace telwire::cli
