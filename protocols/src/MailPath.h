#pragma once
// The path of MAIL FROM and RCPT TO, as both mail clients put it on the wire.

#include <string>

namespace telwire {

/// The mailbox's address, in the angle brackets that RFC 5321 4.1.2 requires where it has
/// none of its own. An empty one is the null path "<>".
std::string MailPath(const std::string& mailbox);

}  // namespace telwire
