#pragma once
// Logging in to a POP3 mailbox: USER and PASS (RFC 1939 7), or AUTH PLAIN (RFC 5034 4) where
// CAPA lists it (RFC 2449 5); the secrets masked in the trace and wiped once sent.

#include <string>

#include "telwire/CommandDialogue.h"
#include "telwire/MailboxReading.h"
#include "telwire/Outcome.h"

namespace telwire::pop3 {

/// The upgrade to TLS after the greeting (RFC 2595 4).
inline constexpr const char* kStls = "STLS";

/// BadInput, before anything is sent, when the user name or the password holds a line break
/// or a NUL, which would let it add commands of its own.
Outcome CheckCredentials(const std::string& user, const std::string& password);
/// USER and PASS, each answered "+".
Outcome LogInWithUserPass(CommandDialogue& server, const std::string& user,
                          const std::string& password);
/// CAPA: whether the server takes AUTH PLAIN. A server without CAPA takes USER and PASS (Ok,
/// not offered); one that breaks off its list ends the session.
Outcome AsksForSaslPlain(CommandDialogue& server, const ListingLimits& limits, bool& offered);
/// AUTH PLAIN with the credentials of RFC 4616 2 as its initial response, or, when the command
/// would pass the 255 octets RFC 5034 4 allows, after the server's "+ " go-ahead.
Outcome LogInWithSaslPlain(CommandDialogue& server, const std::string& user,
                           const std::string& password);

}  // namespace telwire::pop3
