// The replies of the face's dialogue (SMTP, FTP or POP3 rule, as the face's clients read them,
// an EHLO or FEAT reply's lines with them) from any server bytes in any blocks, after a fixed
// greeting: each reply ends in a kind; one that came (but an empty line, a refusal) has its
// last line as the server's reply, its code as replyCode, lines within the cap, and ends at
// its last line by its rule, never before. The first byte picks the rule and the code a reply
// must have; the blocks follow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FeedBlocks.h"
#include "telwire/CommandDialogue.h"

namespace {

bool IsNoReply(telwire::OutcomeKind kind) {
  using telwire::OutcomeKind;
  return kind == OutcomeKind::TimedOut || kind == OutcomeKind::TooSlow ||
         kind == OutcomeKind::BrokeOff || kind == OutcomeKind::TooMuch;
}

// The reply's lines as its rule reads them: the last one ends it, none before it does.
bool EndsAtItsLastLine(telwire::ReplyRule rule, const std::vector<std::string>& lines) {
  const std::string opening = lines.front().substr(0, 4);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (telwire::EndsReply(rule, opening, lines[i])) return false;
  return telwire::EndsReply(rule, opening, lines.back());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  telwire::StartNetwork();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const telwire::ReplyRule kRules[] = {telwire::ReplyRule::Smtp, telwire::ReplyRule::Ftp,
                                              telwire::ReplyRule::SingleLine};
  static const char kCodes[] = {'2', '3', '+'};
  const telwire::ReplyRule rule = kRules[data[0] % 3];
  const char code = kCodes[(data[0] / 3) % 3];
  std::vector<std::string> blocks = telwire::fuzz::CutBlocks(data + 1, size - 1);
  blocks.insert(blocks.begin(), rule == telwire::ReplyRule::SingleLine ? "+OK\r\n" : "220 hi\r\n");
  telwire::fuzz::FeedBlocks feed(std::move(blocks));
  const telwire::fuzz::ConnectsToFeed connects;
  telwire::CommandDialogue server{rule};
  const char greeting = rule == telwire::ReplyRule::SingleLine ? '+' : '2';
  if (!telwire::OpenServerDialogue(server, {"127.0.0.1", 25}, {}, greeting)) std::abort();
  std::vector<std::string> lines;
  for (int reply = 0; reply < 10000; ++reply) {
    const telwire::Outcome outcome = telwire::ExpectReplyLines(server, code, "the reply", lines);
    if (IsNoReply(outcome.kind)) return 0;
    if (outcome.kind != telwire::OutcomeKind::Ok &&
        outcome.kind != telwire::OutcomeKind::RefusedByServer)
      std::abort();
    // An empty line the server sent ends a reply with no code: a refusal.
    if (outcome.serverReply.empty()) {
      if (outcome.kind != telwire::OutcomeKind::RefusedByServer) std::abort();
      continue;
    }
    if (lines.empty() || lines.back() != outcome.serverReply) std::abort();
    if (outcome.ok() != (outcome.serverReply[0] == code)) std::abort();
    if (outcome.replyCode != telwire::ReplyNumber(outcome.serverReply)) std::abort();
    for (const std::string& line : lines)
      if (line.size() > telwire::kReplyLineLimit) std::abort();
    if (!EndsAtItsLastLine(rule, lines)) std::abort();
  }
  return 0;
}
