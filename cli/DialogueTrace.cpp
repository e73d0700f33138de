#include "DialogueTrace.h"

#include <telwire/FileTransfer.h>

#include <iostream>

namespace telwire::cli {

DialogueTrace::DialogueTrace(TranscriptProtocol protocol, const Arguments& arguments)
    : protocol_(protocol), transcript_(protocol) {
  if (arguments.Has("trace"))
    SetTraceSink([this](const TraceEvent& event) { Explain(event); });
  else
    SetTraceSink([this](const TraceEvent& event) { Watch(event); });
}

DialogueTrace::~DialogueTrace() { SetTraceSink({}); }

void DialogueTrace::Explain(const TraceEvent& event) {
  for (const std::string& line : transcript_.Explain(event)) std::cerr << line << '\n';
  std::cerr.flush();
}

void DialogueTrace::Watch(const TraceEvent& event) {
  if (event.kind != TraceKind::Received) return;
  const std::string line(event.text);
  if (protocol_ == TranscriptProtocol::Ftp && line.rfind("150", 0) == 0) {
    std::uint64_t count = 0;
    announced_ = AnnouncedByteCount(line, count) ? static_cast<std::int64_t>(count) : -1;
  } else if (protocol_ == TranscriptProtocol::Pop3 && line.rfind("+OK", 0) == 0) {
    announced_ = AnnouncedOctets(line);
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
