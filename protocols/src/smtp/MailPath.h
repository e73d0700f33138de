#pragma once
// The path of MAIL FROM and RCPT TO, as both mail clients put it on the wire.

#include <string>

namespace telwire {

/// The mailbox's address, in the angle brackets that RFC 5321 4.1.2 requires where it has
/// none of its own. An empty one is the null path "<>".
std::string MailPath(const std::string& mailbox);

/// Whether MailPath gives one path and nothing after it: angle brackets around an address of
/// printable ASCII or UTF-8 beyond it (RFC 6531 3.3) without brackets, blanks only within a quoted
/// local part (RFC 5321 4.1.2), so that no text of the mailbox goes on the command line as
/// parameters of its own. The null path "<>" counts only where it is allowed (the sender).
bool IsOnePath(const std::string& mailbox, bool nullAllowed);

/// Whether the text holds a byte beyond ASCII.
bool HasEightBitBytes(const std::string& text);

}  // namespace telwire
