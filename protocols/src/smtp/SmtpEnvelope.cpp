/*
 * Sends the two envelope commands through Command, each needing a reply of code 2 within its own
 * limit, and holds the limits that every SMTP step here reads.
 */
#include "smtp/SmtpEnvelope.h"

#include "smtp/MailPath.h"
#include "telwire/SmtpSock.h"

namespace telwire {

SmtpReplyLimits& SmtpTimeLimits() {
  // One object serves all callers, handed out by reference, so a changed limit applies to each
  // command sent afterwards.
  static SmtpReplyLimits limits;
  return limits;
}

namespace smtp {

Outcome NameSender(CommandDialogue& server, const std::string& sender, std::string_view parameters,
                   SenderForm form) {
  std::string command = form == SenderForm::Standard ? "MAIL FROM:" : "MAIL FROM: ";
  command.append(MailPath(sender)).append(parameters);
  return Command(server, command, kPositiveCompletion, "the sender", SmtpTimeLimits().mailFrom);
}

Outcome NameRecipient(CommandDialogue& server, const std::string& recipient) {
  return Command(server, "RCPT TO:" + MailPath(recipient), kPositiveCompletion,
                 "the recipient " + recipient, SmtpTimeLimits().rcptTo);
}

}  // namespace smtp
}  // namespace telwire
