// An HTTP GET's response from any server bytes in any blocks: the transfer ends in a kind, the
// sink never gets more than came, and a whole response framed by Content-Length (a refusal's
// too: its body is read whole before the refusal is told) has exactly that many body bytes.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FeedBlocks.h"
#include "telwire/HttpTransfer.h"

namespace {

// The one connect of the transfer, made through the seam: the socket is /dev/null and the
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
    default: return false;  // the fixed URL, the stand-in connect and the sink cannot fail
  }
}

// A Content-Length of plain digits that frames the body: no Transfer-Encoding beside it.
std::optional<std::uint64_t> FramingLength(const telwire::HttpResponse& response) {
  if (telwire::FieldValue(response, "Transfer-Encoding")) return std::nullopt;
  const std::optional<std::string> value = telwire::FieldValue(response, "Content-Length");
  if (!value || value->empty() || value->size() > 18) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

bool HasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  telwire::StartNetwork();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> blocks = telwire::fuzz::CutBlocks(data, size);
  std::uint64_t fed = 0;
  for (const auto& block : blocks) fed += block.size();
  telwire::fuzz::FeedBlocks feed(std::move(blocks));
  const ConnectsToFeed connects;
  telwire::HttpRequest request;
  request.url = "http://127.0.0.1:8080/page";
  telwire::HttpResponse response;
  std::uint64_t sunk = 0;
  const telwire::Outcome outcome =
      telwire::TransferPage(request, response, [&](std::string_view bytes) {
        sunk += bytes.size();
        return true;
      });
  if (!IsKind(outcome.kind)) std::abort();
  if (sunk != response.bodyBytes || sunk > fed) std::abort();
  if (outcome.ok() || outcome.kind == telwire::OutcomeKind::RefusedByServer) {
    if (HasNoBody(response.status) && sunk != 0) std::abort();
    const std::optional<std::uint64_t> length = FramingLength(response);
    if (!HasNoBody(response.status) && length && sunk != *length) std::abort();
  }
  return 0;
}
