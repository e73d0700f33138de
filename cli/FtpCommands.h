#pragma once
// telwire put FILE|- URL and telwire fetch URL: one file by passive FTP in binary, or a
// directory's listing, on the library's face, any port.

#include "Command.h"

namespace telwire::cli {

Command PutCommand();
Command FetchCommand();

}  // namespace telwire::cli
