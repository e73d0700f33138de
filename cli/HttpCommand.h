#pragma once
// telwire get URL: an HTTP/1.1 transfer (GET, HEAD or POST) on the library's face, the body
// exactly as sent to standard output or a file, with curl's options.

#include "Command.h"

namespace telwire::cli {

Command GetCommand();

}  // namespace telwire::cli
