#pragma once
// telwire mailbox pop3://user@host [--retrieve N]: the message count, or one message, by POP3.

#include "Command.h"

namespace telwire::cli {

Command MailboxCommand();

}  // namespace telwire::cli
