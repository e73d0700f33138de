#pragma once
// The dialogue pane's feed: while a tab's operation runs, the socket layer's trace goes through
// the explained transcript into the pane, line by line as it happens.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "telwire/Transcript.h"
#include "telwire/widgets/LineView.h"

namespace telwire {

/// Set up by a handler for its operation: the pane is emptied (it keeps the last operation
/// only) and takes the transcript's lines until this object goes. A body or a message shows
/// as one line counting its lines and bytes, updated as they come.
class PaneTranscript {
 public:
  PaneTranscript(TLineView& pane, TranscriptProtocol protocol);
  ~PaneTranscript();
  PaneTranscript(const PaneTranscript&) = delete;
  PaneTranscript& operator=(const PaneTranscript&) = delete;

 private:
  void Take(const TraceEvent& event);
  void TakeLine(const TraceEvent& event, TLineStyle style);
  void Count(const std::string& explained, std::string_view line, TraceKind kind);
  void EndCount();
  std::string CountLine() const;

  TLineView& pane_;
  Transcript transcript_;
  bool counting_ = false;  ///< a body is under way, shown as the pane's last line
  std::string side_;       ///< "C:" or "S:", who sends the body
  std::string why_;        ///< the transcript's explanation of the body's first line
  TLineStyle style_ = TLineStyle::Received;
  std::int64_t lines_ = 0;  ///< the body's lines so far
  std::int64_t bytes_ = 0;  ///< and their bytes, without their line ends
  std::chrono::steady_clock::time_point shown_;
};

/// The pane's Tag while it holds the datagram tab's lines, which gather from one event to the
/// next; any other operation empties it.
inline constexpr int kDatagramLines = 1;

}  // namespace telwire
