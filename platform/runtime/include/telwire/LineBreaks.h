#pragma once
// Line breaks of texts that cross into line-oriented places (a memo, a mail's data).

#include <string>

#include "telwire/Export.h"

namespace telwire {

/// The text with every line-end form (CR LF, a lone CR, a lone LF) made one CR LF.
TELWIRE_API std::string AdjustLineBreaks(const std::string& text);

}  // namespace telwire
