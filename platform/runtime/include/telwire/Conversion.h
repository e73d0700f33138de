#pragma once
// Text-to-integer and integer-to-text, the one conversion the whole system uses.

#include <cstdint>
#include <string>

#include "telwire/Export.h"

namespace telwire {

/// Converts text to a signed 32-bit integer: leading blanks, an optional sign, then decimal
/// digits, or hexadecimal digits after "$", "x" or "0x" (either case), and nothing after them.
/// Throws EConvertError "'<text>' is not a valid integer value" otherwise.
TELWIRE_API std::int32_t StrToInt(const std::string& text);

/// Plain decimal text, with "-" in front of a negative value.
TELWIRE_API std::string IntToStr(std::int64_t value);

}  // namespace telwire
