#pragma once
// The envelope of a mail (RFC 5321 4.1.1.2, 4.1.1.3): MAIL FROM with the sender's path and
// RCPT TO with a recipient's, each judged by its reply within its own limit.

#include <string>
#include <string_view>

#include "telwire/CommandDialogue.h"
#include "telwire/Outcome.h"

namespace telwire::smtp {

/// How MAIL FROM is written.
enum class SenderForm : std::uint8_t {
  Standard,         ///< "MAIL FROM:<path>" (RFC 5321 4.1.1.2)
  BlankAfterColon,  ///< "MAIL FROM: <path>", as the mail tab has always sent it
};

/// MAIL FROM with the sender's path (MailPath) and the parameters (" SMTPUTF8"); Ok on code 2.
Outcome NameSender(CommandDialogue& server, const std::string& sender,
                   std::string_view parameters = {}, SenderForm form = SenderForm::Standard);
/// RCPT TO with the recipient's path; Ok on code 2.
Outcome NameRecipient(CommandDialogue& server, const std::string& recipient);

}  // namespace telwire::smtp
