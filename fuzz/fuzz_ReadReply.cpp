// Replies of the command-reply dialogue from any bytes in any blocks: every reply ends, and says
// how. A whole one has a final line of at most the line cap as the last reply, and ReadReply's
// code is its first character; one too long leaves the "too much" text and the input cut off;
// one cut short comes only at the end of input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FeedBlocks.h"
#include "telwire/CommandDialogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  telwire::fuzz::FeedBlocks feed(telwire::fuzz::CutBlocks(data, size));
  telwire::CommandDialogue dialogue;
  telwire::AttachTextChannel(feed.socket(), dialogue.input, dialogue.output);
  for (int reply = 0; reply < 10000; ++reply) {
    // Every other reply through ReplyCode, the window's reading of the same reader.
    if (reply % 2 == 1) {
      const char code = telwire::ReplyCode(dialogue);
      const std::string& last = dialogue.lastReply;
      if (code == '?' && (last.empty() || last == telwire::kTooMuchReply)) {
        if (telwire::InputExhausted(dialogue.input)) return 0;
        continue;
      }
      if (last[0] != code) std::abort();
    }
    const telwire::ReplyEnd end = telwire::ReceiveReply(dialogue, telwire::SocketTimeLimits().wait);
    const std::string& last = dialogue.lastReply;
    switch (end) {
      case telwire::ReplyEnd::Whole:
        if (last.size() > telwire::kReplyLineLimit) std::abort();
        if (last.size() >= 4 && last[3] == '-') std::abort();
        break;
      case telwire::ReplyEnd::TooLong:
        if (last != telwire::kTooMuchReply || !telwire::InputExhausted(dialogue.input))
          std::abort();
        return 0;
      case telwire::ReplyEnd::Cut:
      case telwire::ReplyEnd::TimedOut:
        if (!telwire::InputExhausted(dialogue.input)) std::abort();
        return 0;
    }
  }
  return 0;
}
