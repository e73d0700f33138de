// Encoded bodies from any server, in any blocks: the first byte picks the codings (one or two
// of gzip, deflate, br and zstd), the rest is the body. The sink never gets more than the
// limit nor anything after a fault, and a decoder that failed stays failed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FeedBlocks.h"
#include "http/ContentDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kCodings[] = {"gzip", "deflate", "br", "zstd"};
  std::vector<std::string> codings = {kCodings[data[0] & 3]};
  if (data[0] & 4) codings.push_back(kCodings[(data[0] >> 3) & 3]);
  constexpr std::uint64_t kLimit = 1 << 20;
  std::uint64_t delivered = 0;
  bool faulted = false;
  telwire::ContentDecoder decoder(codings, kLimit, [&](std::string_view piece) {
    if (faulted || piece.empty()) std::abort();
    delivered += piece.size();
    return true;
  });
  for (const std::string& block : telwire::fuzz::CutBlocks(data + 1, size - 1)) {
    if (!decoder.Take(block)) {
      faulted = true;
      if (decoder.Take("x") || decoder.End()) std::abort();
      break;
    }
  }
  if (!faulted && !decoder.End() && decoder.fault() != telwire::ContentDecoder::Fault::Broken)
    std::abort();
  if (delivered > kLimit || delivered != decoder.decodedBytes()) std::abort();
  if (decoder.fault() != telwire::ContentDecoder::Fault::None && decoder.FaultOutcome().ok())
    std::abort();
  return 0;
}
