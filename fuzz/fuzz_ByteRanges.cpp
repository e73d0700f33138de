// A 206's parts from any server: a Content-Range value read alone, and a multipart/byteranges
// body fed in blocks of any size. Every part taken lies where a range asked for begins and ends,
// no more parts are taken than ranges were asked for, and the reader stops at the first fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FeedBlocks.h"
#include "http/ByteRanges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using telwire::HttpByteRange;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (const auto range = telwire::ParseContentRange(whole))
    if (range->last < range->first ||
        (range->total >= 0 && range->last >= static_cast<std::uint64_t>(range->total)))
      std::abort();

  const std::vector<HttpByteRange> asked = {{0, 9}, {20, std::nullopt}, {std::nullopt, 5}};
  telwire::HttpResponse response;
  response.status = 206;
  response.fields = {"Content-Type: multipart/byteranges; boundary=B"};
  telwire::RangeCheck check(asked, response);
  if (!check.CheckHead()) std::abort();
  const telwire::ByteSink sink = check.Sink([](std::string_view) { return true; });
  bool stopped = false;
  for (const std::string& block : telwire::fuzz::CutBlocks(data, size)) {
    if (stopped) break;
    stopped = !sink(block);
  }
  if (stopped && check.Checked(telwire::Succeeded()).ok()) std::abort();
  if (response.ranges.size() > asked.size()) std::abort();
  for (const telwire::HttpContentRange& part : response.ranges)
    if (part.last < part.first || !telwire::PartWasAsked(part, asked)) std::abort();
  return 0;
}
