// One MLSD line of any bytes: either unreadable, or an entry whose name is the text after the
// first space, never empty, whose type holds no capital letter, and whose size is given only
// when the size fact is a decimal number.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telwire/FileTransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  telwire::ListingEntry entry;
  if (!telwire::ParseListingLine(line, entry)) return 0;
  const std::string_view after = line.substr(line.find(' ') + 1);
  if (entry.name.empty() || after.substr(0, entry.name.size()) != entry.name) std::abort();
  for (const char c : entry.type)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (!entry.sized && entry.size != 0) std::abort();
  const std::string digits = std::to_string(entry.size);
  if (entry.sized && line.find(digits) == std::string_view::npos) std::abort();
  return 0;
}
