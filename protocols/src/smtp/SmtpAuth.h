#pragma once
// Logging in to an SMTP server (RFC 4954): the way chosen from what EHLO offered, and the
// commands of each way, the secrets masked in the trace and wiped once sent.

#include <string>
#include <vector>

#include "telwire/CommandDialogue.h"
#include "telwire/MailSubmission.h"
#include "telwire/Outcome.h"

namespace telwire::smtp {

/// The way of logging in: the one asked for, or with Strongest PLAIN, else LOGIN (a token is
/// never tried as a password: XOAUTH2 only when asked for). Refused before anything is sent:
/// NoSecureConnection on a connection without TLS, RefusedByServer when the EHLO reply's
/// lines do not offer it.
Outcome ChooseLogin(const CommandDialogue& server, const std::vector<std::string>& offers,
                    SmtpLogin asked, SmtpLogin& way);
/// The AUTH exchange of the way chosen (not Strongest); Ok when the server accepts it.
Outcome LogIn(CommandDialogue& server, SmtpLogin way, const std::string& user,
              const std::string& password);
/// ChooseLogin, then LogIn.
Outcome Authenticate(CommandDialogue& server, const std::vector<std::string>& offers,
                     SmtpLogin asked, const std::string& user, const std::string& password);

}  // namespace telwire::smtp
