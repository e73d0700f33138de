// The text channel's line framing with bytes arriving in arbitrary blocks. Without an end
// mark in the input, where the blocks are cut must not change a single line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FeedBlocks.h"
#include "telwire/telwire.h"

namespace {

std::vector<std::string> ReadAllLines(std::vector<std::string> blocks) {
  telwire::fuzz::FeedBlocks feed(std::move(blocks));
  telwire::SocketTextStream input{}, output{};
  telwire::AttachTextChannel(feed.socket(), input, output);
  std::vector<std::string> lines;
  while (!telwire::InputExhausted(input)) lines.push_back(telwire::ReceiveLine(input));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> blocks = telwire::fuzz::CutBlocks(data, size);
  std::string whole;
  for (const auto& block : blocks) whole += block;
  const std::vector<std::string> lines = ReadAllLines(blocks);
  if (whole.find('\x1A') != std::string::npos) return 0;
  // At the peer's close the input stays ended.
  {
    telwire::fuzz::FeedBlocks feed(blocks);
    telwire::SocketTextStream input{}, output{};
    telwire::AttachTextChannel(feed.socket(), input, output);
    while (!telwire::InputExhausted(input)) telwire::ReceiveLine(input);
    if (!telwire::ReceiveLine(input).empty() || !telwire::InputExhausted(input)) std::abort();
  }
  for (const auto& line : lines) {
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  if (lines != ReadAllLines({whole})) std::abort();
  return 0;
}
