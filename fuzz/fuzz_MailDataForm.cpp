// A mail's data form and the reading of a message are each other's inverse, whatever the bytes
// and however they are cut into blocks: the data form of any message has only CR LF line ends
// and no line that is a lone "." (the data never ends early); read back as a POP3 server would
// send it, with its final ".", it gives the message with each lone CR or LF as CR LF and its
// last line ended, and the reading ends exactly after the final line; read a line at a time, it
// gives the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FeedBlocks.h"
#include "pop3/PopMessage.h"
#include "smtp/MailData.h"
#include "telwire/LineBreaks.h"

namespace {

bool HasLoneLineEnd(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> blocks = telwire::fuzz::CutBlocks(data, size);
  std::string message;
  telwire::smtp::DataForm form;
  for (const std::string& block : blocks) {
    message += block;
    form.Add(block);
  }
  form.Finish();
  const std::string sent = form.Bytes();
  if (HasLoneLineEnd(sent)) std::abort();
  if (!sent.empty() && !sent.ends_with("\r\n")) std::abort();
  if (sent.starts_with(".\r\n") || sent.find("\r\n.\r\n") != std::string::npos) std::abort();

  std::string expected = telwire::AdjustLineBreaks(message);
  if (!expected.empty() && !expected.ends_with("\r\n")) expected += "\r\n";
  // Read back in the same blocks' lengths, the final line and a reply after it.
  const std::string server = sent + ".\r\n+OK";
  telwire::pop3::MessageLines lines;
  std::string read;
  std::size_t at = 0;
  for (std::size_t i = 0; at < server.size() && !lines.Ended(); ++i) {
    const std::size_t length =
        blocks.empty() ? server.size() : std::max<std::size_t>(1, blocks[i % blocks.size()].size());
    at += lines.Take(std::string_view(server).substr(at, length), read);
  }
  if (!lines.Ended() || read != expected) std::abort();
  if (server.substr(at) != "+OK") std::abort();
  // Line by line, as the window's client reads it, the same.
  telwire::pop3::MessageLines byLine;
  std::string lineRead;
  bool ended = false;
  for (std::size_t start = 0; !ended && start < server.size();) {
    const std::size_t end = std::min(server.find("\r\n", start), server.size());
    ended = byLine.TakeLine(std::string_view(server).substr(start, end - start), lineRead);
    start = end + 2;
  }
  if (!ended || lineRead != expected) std::abort();
  return 0;
}
