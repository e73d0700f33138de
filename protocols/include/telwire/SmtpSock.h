#pragma once
// SMTP mail submission on port 25 through the client's own command-reply dialogue.

#include <string>
#include <vector>

#include "telwire/telwire.h"

namespace telwire {

/// The client domain name sent after "HELO ".
inline const std::string SmtpClientDomain = "localhost";

/// Connects, reads the greeting and says HELO. The socket; -1 no connection (last reply
/// "Server not found"); -2 greeting not code 2; -3 HELO refused.
SocketHandle SmtpConnect(const std::string& host);
/// "MAIL FROM: " with the sender's address, put in angle brackets when it has none; true on
/// code 2. False without sending anything
/// when the text holds a line break.
bool SmtpMailFrom(const std::string& sender);
/// "RCPT TO:" with the recipient's address, bracketed the same way; true on code 2. False, unsent,
/// on a line break.
bool SmtpRcptTo(const std::string& recipient);
/// DATA, the five header lines, the body text (the whole text of the body's lines, exactly as
/// a memo holds it) with leading dots doubled, and the lone "."; true when "." gets code 2.
/// False before DATA is sent when the sender, recipient or subject holds a line break. The body
/// goes under the low-speed limit; a body cut short is followed by no "." and gives false, the
/// last reply saying the connection broke off.
bool SmtpSendMessage(const std::string& sender, const std::string& recipient,
                     const std::string& subject, const std::string& bodyText);
/// The same for a plain list of lines, each followed by CR LF.
bool SmtpSendMessage(const std::string& sender, const std::string& recipient,
                     const std::string& subject, const std::vector<std::string>& bodyLines);
/// DATA and the header; true when DATA gets code 3. False, unsent, on a line break in a field.
bool SmtpBeginData(const std::string& sender, const std::string& recipient,
                   const std::string& subject);
/// The lone "."; true on code 2. The connection is closed either way.
bool SmtpEndData();
/// Closes the connection (no closing command); harmless when it is closed already.
void SmtpClose();
/// The last reply line of the SMTP dialogue.
std::string SmtpLastReply();
/// The address part of a mailbox text: from the first "<" through the next ">", unless the
/// text begins with "<" or has no such pair, when it is the whole text.
std::string ExtractAddress(const std::string& mailbox);

}  // namespace telwire
