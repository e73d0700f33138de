#pragma once
// telwire put FILE URL and telwire fetch URL [-o FILE]: one file by passive FTP, binary, with
// the data connection served in large blocks.

#include <cstdint>
#include <string>

#include "Command.h"

namespace telwire::cli {

Command PutCommand();
Command FetchCommand();

/// The size a transfer reply announces, "(N bytes)" as many servers put it; -1 when none.
std::int64_t AnnouncedSize(const std::string& reply);

}  // namespace telwire::cli
