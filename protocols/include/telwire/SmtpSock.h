#pragma once
// SMTP mail submission on port 25 through the client's own command-reply dialogue.
// The client has one dialogue, and so one connection at a time: use it from one thread at a
// time, or under a lock of the caller's (telwire.h says what the threads may share).

#include <chrono>
#include <string>
#include <vector>

#include "telwire/Export.h"
#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire {

/// The client domain name sent after "HELO ".
TELWIRE_API inline const std::string SmtpClientDomain = "localhost";

/// How long the client waits for the whole reply to each step (RFC 5321 4.5.3.2): a server
/// may take minutes, filtering the mail before it answers the final ".". Every other reply
/// comes within the socket layer's wait limit.
struct TELWIRE_API SmtpReplyLimits {
  std::chrono::milliseconds greeting = std::chrono::minutes(5);
  std::chrono::milliseconds mailFrom = std::chrono::minutes(5);
  std::chrono::milliseconds rcptTo = std::chrono::minutes(5);
  std::chrono::milliseconds data = std::chrono::minutes(2);
  std::chrono::milliseconds dataEnd = std::chrono::minutes(10);  ///< the reply to the final "."

  /// The same limit for every step.
  static SmtpReplyLimits All(std::chrono::milliseconds limit) {
    return {limit, limit, limit, limit, limit};
  }
};
/// The limits in force, the one place they are set.
TELWIRE_API SmtpReplyLimits& SmtpTimeLimits();

/// Connects, reads the greeting and says HELO. The socket; -1 no connection (last reply
/// "Server not found"); -2 greeting not code 2; -3 HELO refused.
TELWIRE_API SocketHandle SmtpConnect(const std::string& host);
/// How a secure submission gets its TLS.
enum class SmtpSecurity {
  kImplicitTls,  ///< TLS from the first byte, port 465 (RFC 8314)
  kStartTls,     ///< STARTTLS after EHLO, port 587 (RFC 3207)
};
/// Connects over TLS, verified (see Tls.h), reads the greeting and says EHLO (again after
/// STARTTLS, RFC 3207 4.2); then SmtpMailFrom and the rest as after SmtpConnect. The socket;
/// -1 no connection ("Server not found"); -2 greeting not code 2; -3 EHLO refused; -4 no TLS:
/// the handshake or the certificate failed, STARTTLS is not offered or refused, or the server
/// sent bytes before the handshake. Never goes on in the clear; the last reply says why.
TELWIRE_API SocketHandle SmtpConnectSecure(const std::string& host, SmtpSecurity security,
                                           const TlsOptions& tls = {});
/// AUTH PLAIN (RFC 4616), else AUTH LOGIN, whichever the EHLO reply over TLS offers; true when
/// accepted (code 2). False, sending nothing, on a connection without TLS or when neither is
/// offered; the last reply says why.
TELWIRE_API bool SmtpAuthenticate(const std::string& user, const std::string& password);
/// "MAIL FROM: " with the sender's address, put in angle brackets when it has none; true on
/// code 2. False without sending anything
/// when the text holds a line break.
TELWIRE_API bool SmtpMailFrom(const std::string& sender);
/// "RCPT TO:" with the recipient's address, bracketed the same way; true on code 2. False, unsent,
/// on a line break.
TELWIRE_API bool SmtpRcptTo(const std::string& recipient);
/// DATA, the five header lines, the body text (the whole text of the body's lines, exactly as
/// a memo holds it) with leading dots doubled, and the lone "."; true when "." gets code 2.
/// False before DATA is sent when the sender, recipient or subject holds a line break. The body
/// goes under the low-speed limit; a body cut short is followed by no "." and gives false, the
/// last reply saying the connection broke off.
TELWIRE_API bool SmtpSendMessage(const std::string& sender, const std::string& recipient,
                                 const std::string& subject, const std::string& bodyText);
/// The same for a plain list of lines, each followed by CR LF.
TELWIRE_API bool SmtpSendMessage(const std::string& sender, const std::string& recipient,
                                 const std::string& subject,
                                 const std::vector<std::string>& bodyLines);
/// DATA and the header; true when DATA gets code 3. False, unsent, on a line break in a field.
TELWIRE_API bool SmtpBeginData(const std::string& sender, const std::string& recipient,
                               const std::string& subject);
/// The lone "."; true on code 2. The connection is closed either way.
TELWIRE_API bool SmtpEndData();
/// Closes the connection (no closing command); harmless when it is closed already.
TELWIRE_API void SmtpClose();
/// The last reply line of the SMTP dialogue.
TELWIRE_API std::string SmtpLastReply();
/// True when an EHLO reply, given as its lines (the greeting first), names the extension
/// keyword and, if a parameter is given, that parameter among the keyword's ("AUTH", "PLAIN");
/// either case matches (RFC 5321 2.4). False for a reply of the greeting alone.
TELWIRE_API bool EhloOffers(const std::vector<std::string>& replyLines, const std::string& keyword,
                            const std::string& parameter = "");
/// The address part of a mailbox text: from the first "<" through the next ">", unless the
/// text begins with "<" or has no such pair, when it is the whole text.
TELWIRE_API std::string ExtractAddress(const std::string& mailbox);

}  // namespace telwire
