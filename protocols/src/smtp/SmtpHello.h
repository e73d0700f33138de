#pragma once
// The SMTP client naming itself after the greeting (RFC 5321 4.1.1.1), and what the server's
// EHLO reply offers: one way for every SMTP client.

#include <string>
#include <vector>

#include "telwire/CommandDialogue.h"
#include "telwire/Outcome.h"

namespace telwire::smtp {

/// The upgrade to TLS (RFC 3207 4), asked for only where the EHLO reply offers it, and what a
/// client asked for TLS says when it is not offered: it never goes on in the clear.
inline constexpr const char* kStartTls = "STARTTLS";
inline constexpr const char* kStartTlsNotOffered = "The server does not offer STARTTLS";

/// EHLO with the client's domain, keeping the reply's lines (the greeting line first); Ok on
/// code 2.
Outcome SayEhlo(CommandDialogue& server, const std::string& domain,
                std::vector<std::string>& lines);
/// HELO with the client's domain; Ok on code 2.
Outcome SayHelo(CommandDialogue& server, const std::string& domain);
/// EHLO, and HELO when the server refuses EHLO and the lines of its reply are not needed (no
/// TLS or login asked for), as RFC 5321 4.1.1.1 allows an older server.
Outcome SayHello(CommandDialogue& server, const std::string& domain, bool needLines,
                 std::vector<std::string>& lines);
/// Whether the EHLO reply's lines name the keyword and, with a parameter, that parameter among
/// the keyword's; either case matches (RFC 5321 2.4). The first line greets and names nothing.
bool Offers(const std::vector<std::string>& lines, const std::string& keyword,
            const std::string& parameter = "");

/// The keyword an extension line of an EHLO reply names ("250-AUTH PLAIN" names AUTH), in
/// upper case; empty for a line that names none.
std::string ExtensionKeyword(const std::string& line);

}  // namespace telwire::smtp
