#include "PaneTranscript.h"

#include <vector>

namespace telwire {

namespace {

// A body's count is redrawn at most this often; its end always shows at once.
constexpr std::chrono::milliseconds kCountRedraw{50};

// A line of the transcript cut into what crossed and its explanation, which follows the last
// "  # " (the blanks before it only line the explanations up).
struct Explained {
  std::string wire;
  std::string why;
};

Explained Cut(const std::string& line) {
  const std::size_t mark = line.rfind("  # ");
  if (mark == std::string::npos) return {line, ""};
  const std::size_t end = line.find_last_not_of(' ', mark);
  return {line.substr(0, end == std::string::npos ? 0 : end + 1), line.substr(mark + 4)};
}

void Show(TLineView& pane, const std::string& line, TLineStyle style) {
  const Explained explained = Cut(line);
  pane.Add(explained.wire, explained.why, style);
}

}  // namespace

PaneTranscript::PaneTranscript(TLineView& pane, TranscriptProtocol protocol)
    : pane_(pane), transcript_(protocol) {
  pane_.Tag = 0;
  pane_.Clear();
  SetTraceSink([this](const TraceEvent& event) { Take(event); });
}

PaneTranscript::~PaneTranscript() {
  SetTraceSink({});
  EndCount();
}

void PaneTranscript::Take(const TraceEvent& event) {
  if (event.kind == TraceKind::Received) return TakeLine(event, TLineStyle::Received);
  if (event.kind == TraceKind::Sent) {
    // A text sent at once (a mail's body) goes line by line, so that its body can be counted.
    const std::string_view text = event.text;
    for (std::size_t start = 0;;) {
      const std::size_t end = text.find("\r\n", start);
      TraceEvent line = event;
      line.text = text.substr(start, end == std::string_view::npos ? end : end - start);
      TakeLine(line, TLineStyle::Sent);
      if (end == std::string_view::npos) return;
      start = end + 2;
    }
  }
  EndCount();
  for (const std::string& line : transcript_.Explain(event)) Show(pane_, line, TLineStyle::Event);
}

void PaneTranscript::TakeLine(const TraceEvent& event, TLineStyle style) {
  // A line within the body, and not the one that ends it, is counted instead of shown.
  const bool inBody = transcript_.InBody();
  const std::vector<std::string> lines = transcript_.Explain(event);
  if (inBody && transcript_.InBody() && !lines.empty()) {
    style_ = style;
    return Count(lines.front(), event.text, event.kind);
  }
  EndCount();
  for (const std::string& line : lines) Show(pane_, line, style);
}

void PaneTranscript::Count(const std::string& explained, std::string_view line, TraceKind kind) {
  const auto now = std::chrono::steady_clock::now();
  const bool first = !counting_;
  if (first) {
    counting_ = true;
    side_ = kind == TraceKind::Sent ? "C:" : "S:";
    why_ = Cut(explained).why;
    lines_ = bytes_ = 0;
  }
  ++lines_;
  bytes_ += static_cast<std::int64_t>(line.size());
  if (first) {
    pane_.Add(CountLine(), why_, style_);
    shown_ = now;
  } else if (now - shown_ >= kCountRedraw) {
    pane_.ReplaceLast(CountLine(), why_, style_);
    shown_ = now;
  }
}

void PaneTranscript::EndCount() {
  if (!counting_) return;
  counting_ = false;
  pane_.ReplaceLast(CountLine(), why_, style_);
}

std::string PaneTranscript::CountLine() const {
  return side_ + " [" + std::to_string(lines_) + (lines_ == 1 ? " line, " : " lines, ") +
         std::to_string(bytes_) + " bytes without their line ends]";
}

}  // namespace telwire
