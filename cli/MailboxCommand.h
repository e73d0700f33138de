#pragma once
// telwire mailbox pop3[s]://user@host: the message count, the list of messages, one message
// as stored, or a deletion when asked, by POP3 on the library's face, any port.

#include "Command.h"

namespace telwire::cli {

Command MailboxCommand();

}  // namespace telwire::cli
