// The text-to-integer conversion: any text either converts or raises the conversion error
// naming the whole text; a value that converts comes back from its decimal text unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telwire/Conversion.h"
#include "telwire/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::int32_t value = telwire::StrToInt(text);
    if (telwire::StrToInt(telwire::IntToStr(value)) != value) std::abort();
  } catch (const telwire::EConvertError& e) {
    if (e.Message() != "'" + text + "' is not a valid integer value") std::abort();
  }
  return 0;
}
