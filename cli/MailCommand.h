#pragma once
// telwire mail URL --from A --to B --subject S [--body FILE]: one plain-text mail by SMTP.

#include "Command.h"

namespace telwire::cli {

Command MailCommand();

}  // namespace telwire::cli
