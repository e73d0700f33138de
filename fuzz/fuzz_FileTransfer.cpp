// The FTP client of the face from any server bytes in any blocks, after a login: a retrieval
// (its "(N bytes)" announcement judged against the data that came), SIZE, or a listing (MLSD
// or LIST by the FEAT reply). Each ends in a kind; the sink gets the data connection's bytes as
// they came, never more, and all of them when the step succeeds; a size comes from a 213
// reply; the announcement reads as a plain search for it does, on every line. The first byte picks
// the step, the next two the data connection's length; the data connection's bytes follow, then the
// control connection's blocks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FeedBlocks.h"
#include "telwire/FileTransfer.h"
#include "telwire/FtpSock.h"

namespace {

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

// The announcement by another road: the first "(", digits and " bytes)" whose number fits 64
// bits, found from each "(" on.
bool Announced(const std::string& reply, std::uint64_t& count) {
  for (std::size_t open = reply.find('('); open != std::string::npos;
       open = reply.find('(', open + 1)) {
    std::size_t end = open + 1;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') ++end;
    if (end == open + 1 || reply.compare(end, 7, " bytes)") != 0) continue;
    std::string digits = reply.substr(open + 1, end - open - 1);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // 2^64 - 1 has 20 digits.
    if (digits.size() > 20 || (digits.size() == 20 && digits > "18446744073709551615")) continue;
    count = std::stoull(digits);
    return true;
  }
  return false;
}

// The control connection's lines, as a server might end them.
std::vector<std::string> LinesOf(const std::vector<std::string>& blocks) {
  std::string all;
  for (const std::string& block : blocks) all += block;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  telwire::StartNetwork();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int step = data[0] % 3;
  const std::size_t dataLength =
      std::min<std::size_t>(static_cast<std::size_t>(data[1]) << 8 | data[2], size - 3);
  const std::string dataBytes(reinterpret_cast<const char*>(data + 3), dataLength);
  std::vector<std::string> control =
      telwire::fuzz::CutBlocks(data + 3 + dataLength, size - 3 - dataLength);

  // The announcement's reading agrees with the other road on every line a server might send.
  for (const std::string& line : LinesOf(control)) {
    std::uint64_t read = 0, expected = 0;
    const bool announced = telwire::AnnouncedByteCount(line, read);
    if (announced != Announced(line, expected) || (announced && read != expected)) std::abort();
    // The demonstration client's reading, which its trace tells, is the same.
    const std::int64_t told = telwire::FtpAnnouncedSize(line);
    const bool fits = announced && read <= static_cast<std::uint64_t>(INT64_MAX);
    if (told != (fits ? static_cast<std::int64_t>(read) : -1)) std::abort();
  }

  control.insert(control.begin(), "220 ready\r\n331 password\r\n230 in\r\n");
  telwire::fuzz::FeedBlocks feed(std::move(control), {dataBytes});
  const telwire::fuzz::ConnectsToFeed connects;
  telwire::FileTransferSession session;
  if (!telwire::OpenFileTransfer(session, {"127.0.0.1", 21}, "u", "p")) std::abort();
  std::string received;
  const telwire::ByteSink sink = [&](std::string_view bytes) {
    received.append(bytes);
    return true;
  };
  telwire::Outcome outcome;
  std::uint64_t size_ = 0;
  if (step == 0) {
    outcome = telwire::RetrieveFile(session, "f", sink);
  } else if (step == 1) {
    outcome = telwire::RemoteFileSize(session, "f", size_);
  } else {
    telwire::ListingForm form = telwire::ListingForm::List;
    outcome = telwire::ListDirectory(session, "", sink, form);
  }
  if (!IsKind(outcome.kind)) std::abort();
  if (dataBytes.compare(0, received.size(), received) != 0) std::abort();
  if (step == 1 && outcome && outcome.serverReply.rfind("213", 0) != 0) std::abort();
  // A listing is whole only at the data connection's close. A retrieval may end at a 226 that
  // comes while the data connection is idle, once the count the server gave has arrived (a
  // server that keeps the data connection open): then what is still unread is not the file's.
  if (step == 2 && outcome && received != dataBytes) std::abort();
  return 0;
}
