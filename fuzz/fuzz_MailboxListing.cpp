// A POP3 listing (LIST or UIDL) from any server bytes in any blocks, under small caps: the
// listing ends in a kind, never holds more entries than its cap, gives only ids of RFC 1939's
// form, and a listing past a cap ends the session. The first byte picks the command and the
// line cap, the second the byte cap; the blocks follow.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FeedBlocks.h"
#include "telwire/MailboxReading.h"

namespace {

// The one connect of the session, made through the seam: the socket is /dev/null and the
// connect succeeds at once, so the feed's receives are the server's bytes and no network is
// touched.
class ConnectsToFeed {
 public:
  ConnectsToFeed() : saved_(telwire::Platform()) {
    telwire::Platform().socket = [](int, int, int) {
      return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    };
    telwire::Platform().connect = [](int, const sockaddr*, socklen_t) { return 0; };
  }
  ~ConnectsToFeed() { telwire::Platform() = saved_; }

 private:
  telwire::PlatformCalls saved_;
};

bool IsKind(telwire::OutcomeKind kind) {
  using telwire::OutcomeKind;
  switch (kind) {
    case OutcomeKind::Ok:
    case OutcomeKind::RefusedByServer:
    case OutcomeKind::TimedOut:
    case OutcomeKind::TooSlow:
    case OutcomeKind::BrokeOff:
    case OutcomeKind::TooMuch:
    case OutcomeKind::BadReply: return true;
    default: return false;
  }
}

bool IsUniqueId(const std::string& id) {
  if (id.empty() || id.size() > 70) return false;
  for (const char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  telwire::StartNetwork();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool uidl = data[0] & 1;
  const telwire::ListingLimits limits{1u + (data[0] >> 1), 256u * (1u + data[1])};
  std::vector<std::string> blocks = {"+OK ready\r\n+OK\r\n+OK in\r\n"};
  for (std::string& block : telwire::fuzz::CutBlocks(data + 2, size - 2))
    blocks.push_back(std::move(block));
  telwire::fuzz::FeedBlocks feed(std::move(blocks));
  const ConnectsToFeed connects;
  telwire::MailboxSession session;
  session.listing = limits;
  if (!telwire::OpenMailbox(session, {"127.0.0.1", 110}, "u", "p")) std::abort();
  std::vector<telwire::MessageSize> sizes;
  std::vector<telwire::MessageId> ids;
  const telwire::Outcome listed =
      uidl ? telwire::ListMessageIds(session, ids) : telwire::ListMessages(session, sizes);
  if (!IsKind(listed.kind)) std::abort();
  if (sizes.size() > limits.lines || ids.size() > limits.lines) std::abort();
  for (const telwire::MessageId& id : ids)
    if (!IsUniqueId(id.id)) std::abort();
  if (listed.kind == telwire::OutcomeKind::TooMuch && session.server.open) std::abort();
  return 0;
}
