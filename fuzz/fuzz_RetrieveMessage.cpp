// A POP3 message retrieved by the face from any server bytes in any blocks, after a login and
// RETR's "+OK": the retrieval ends in a kind; the sink gets the message unstuffed, as a plain
// line-by-line reading gives it (lines end at LF; a line "." with or without its CR ends the
// message; a leading dot of any other line is dropped): all of it when the retrieval
// succeeds, never more than a beginning of it otherwise. The next reply after the message is
// read from the bytes that follow its final line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FeedBlocks.h"
#include "telwire/MailboxReading.h"

namespace {

bool IsKind(telwire::OutcomeKind kind) {
  using telwire::OutcomeKind;
  switch (kind) {
    case OutcomeKind::Ok:
    case OutcomeKind::TimedOut:
    case OutcomeKind::TooSlow:
    case OutcomeKind::BrokeOff: return true;
    default: return false;
  }
}

// The message by another road; whole when its final line came. rest is what follows it.
struct Unstuffed {
  std::string message;
  bool whole = false;
  std::string rest;
};

Unstuffed Unstuff(const std::string& bytes) {
  Unstuffed result;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t lf = bytes.find('\n', start);
    const std::size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
    const std::string line = bytes.substr(start, end - start);
    if (line == ".\n" || line == ".\r\n") {
      result.whole = true;
      result.rest = bytes.substr(end);
      return result;
    }
    result.message += line[0] == '.' ? line.substr(1) : line;
    start = end;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  telwire::StartNetwork();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> blocks = telwire::fuzz::CutBlocks(data, size);
  std::string server;
  for (const std::string& block : blocks) server += block;
  const Unstuffed expected = Unstuff(server);
  blocks.insert(blocks.begin(), "+OK ready\r\n+OK\r\n+OK in\r\n+OK message follows\r\n");
  telwire::fuzz::FeedBlocks feed(std::move(blocks));
  const telwire::fuzz::ConnectsToFeed connects;
  telwire::MailboxSession session;
  if (!telwire::OpenMailbox(session, {"127.0.0.1", 110}, "u", "p")) std::abort();
  std::string message;
  const telwire::Outcome retrieved =
      telwire::RetrieveMessage(session, 1, [&](std::string_view bytes) {
        message.append(bytes);
        return true;
      });
  if (!IsKind(retrieved.kind)) std::abort();
  if (retrieved.ok() != expected.whole) std::abort();
  if (retrieved ? message != expected.message
                : expected.message.compare(0, message.size(), message) != 0)
    std::abort();
  // What follows the final line is the next reply's: a status line there is read as one.
  if (retrieved && expected.rest.rfind("+OK\r\n", 0) == 0) {
    std::size_t deleted = 0;
    if (!telwire::CloseMailbox(session, deleted)) std::abort();
  }
  return 0;
}
