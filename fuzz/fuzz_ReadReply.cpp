// Replies of the command-reply dialogue from any bytes in any blocks: every reply ends, the
// last reply is a final line of at most the line cap (or the "too much" text), and the code
// is its first character.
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
    const char code = telwire::ReplyCode(dialogue);
    const std::string& last = dialogue.lastReply;
    if (code == '?' && (last.empty() || last == telwire::kTooMuchReply)) {
      if (telwire::InputExhausted(dialogue.input)) return 0;
      continue;
    }
    if (last.size() > telwire::kReplyLineLimit || last[0] != code) std::abort();
    if (last.size() >= 4 && last[3] == '-') std::abort();
  }
  return 0;
}
