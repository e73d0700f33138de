#pragma once
// telwire get URL: an HTTP/1.0 page fetch, header and body to standard output.

#include <string>

#include "Command.h"

namespace telwire::cli {

Command GetCommand();

/// The status code of a response header as the library gives it ("HTTP/1.1 404 Not Found..."),
/// or -1 when the header does not begin with a status line.
int StatusCode(const std::string& header);

}  // namespace telwire::cli
