// FetchPage's answer from any server bytes in any blocks, against the text channel read line by
// line: where nothing frames the body (no Content-Length, an answer that has a body) and no end
// mark makes the cut of the blocks matter, the header and the body are the channel's lines run
// together, to the byte.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FeedBlocks.h"
#include "telwire/HttpSock.h"

namespace {

// The text channel's reading of the answer: header lines up to the first empty one, then body
// lines until the input is exhausted.
void ReadByTheChannel(std::vector<std::string> blocks, std::string& header, std::string& body) {
  telwire::fuzz::FeedBlocks feed(std::move(blocks));
  telwire::SocketTextStream input{}, output{};
  telwire::AttachTextChannel(feed.socket(), input, output);
  for (std::string line; !(line = telwire::ReceiveLine(input)).empty();) header += line;
  while (!telwire::InputExhausted(input)) body += telwire::ReceiveLine(input);
}

// FetchPage's one connect, made through the seam to the feed (which puts the seam back as it
// was): no network is touched.
void FetchFromTheFeed(std::vector<std::string> blocks, std::string& header, std::string& body) {
  telwire::fuzz::FeedBlocks feed(std::move(blocks));
  telwire::Platform().socket = [](int, int, int) {
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
  };
  telwire::Platform().connect = [](int, const sockaddr*, socklen_t) { return 0; };
  telwire::FetchPage("127.0.0.1", "/", header, body);
}

bool HoldsNoCase(std::string text, const std::string& lowerPart) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text.find(lowerPart) != std::string::npos;
}

// The body ends at the close for both: no length that may frame it, no status without a body.
bool EndsAtTheClose(const std::string& whole) {
  return !HoldsNoCase(whole, "content-length") && whole.find(" 1") == std::string::npos &&
         whole.find(" 204") == std::string::npos && whole.find(" 304") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  telwire::StartNetwork();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> blocks = telwire::fuzz::CutBlocks(data, size);
  std::string whole;
  for (const std::string& block : blocks) whole += block;
  std::string header, body;
  FetchFromTheFeed(blocks, header, body);
  if (whole.find('\x1A') != std::string::npos || !EndsAtTheClose(whole)) return 0;
  std::string channelHeader, channelBody;
  ReadByTheChannel(blocks, channelHeader, channelBody);
  if (header != channelHeader || body != channelBody) std::abort();
  return 0;
}
