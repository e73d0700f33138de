#pragma once
// telwire mail URL --from A --to B...: one plain-text mail by SMTP on the library's face, to
// any number of recipients, on any port, in the clear, with STARTTLS or over implicit TLS.

#include "Command.h"

namespace telwire::cli {

Command MailCommand();

}  // namespace telwire::cli
