#pragma once
// Mail submission for programs: one mail to any number of recipients on any server address,
// the message streamed from the caller's bytes, every step a typed outcome.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/Export.h"
#include "telwire/MailContent.h"
#include "telwire/Outcome.h"
#include "telwire/Tls.h"

namespace telwire {

/// Who the mail is from and to: the addresses of MAIL FROM and RCPT TO, each a bare address or
/// a mailbox text with the address in angle brackets (ExtractAddress takes it out). An empty
/// sender is the null path "<>".
struct TELWIRE_API MailEnvelope {
  std::string sender;
  std::vector<std::string> recipients;
};

/// The way of logging in with AUTH (RFC 4954).
enum class SmtpLogin : std::uint8_t {
  Strongest,  ///< PLAIN, else LOGIN, whichever the server offers
  Plain,      ///< AUTH PLAIN (RFC 4616), the credentials on the command
  Login,      ///< AUTH LOGIN: the user, then the password, each asked for in turn
  XOAuth2,    ///< AUTH XOAUTH2: the password is an OAuth 2.0 bearer token (RFC 6750)
};

/// How the client presents itself and, when a user is given, logs in.
struct TELWIRE_API SubmissionSettings {
  /// The name sent after EHLO (or HELO, when the server refuses EHLO).
  std::string clientDomain = "localhost";
  /// AUTH by the login's way, over TLS only; none when the user is empty. A way the server
  /// does not offer is refused before anything of the credentials is sent.
  std::string user;
  /// The password, or the bearer token of XOAUTH2.
  std::string password;
  SmtpLogin login = SmtpLogin::Strongest;
  TlsOptions tls;
  /// Called once AUTH has ended, accepted or not, before anything more is sent: the password
  /// is not read again, so the caller can clear its copies (and this one) while the mail goes.
  std::function<void()> credentialsUsed;
};

/// A recipient the server refused, as the envelope named it, with the server's reply.
struct TELWIRE_API RefusedRecipient {
  std::string recipient;
  std::string serverReply;
  int replyCode = 0;
};

/// What became of a mail. The outcome is Ok only when the server took the mail for every
/// recipient; when it refused some, the mail still went to the others (accepted counts them)
/// and the outcome is RefusedByServer, its reply the first refusal.
struct TELWIRE_API Submission {
  Outcome outcome;
  std::vector<RefusedRecipient> refused;
  /// The recipients the server took the mail for: 0 unless it accepted the mail's data.
  std::size_t accepted = 0;
};

/// Submits one mail: the greeting, EHLO (HELO when EHLO is refused and neither TLS nor AUTH is
/// wanted), STARTTLS for an upgrade (refused when the server does not offer it; EHLO again
/// over TLS, RFC 3207 4.2) or TLS from the first byte for implicit security, AUTH when a user
/// is given, MAIL FROM, one RCPT TO per recipient, each judged, DATA and the message, QUIT.
/// The message goes out as the source gives it, but for what the data's form needs: each lone
/// CR or LF goes as CR LF (RFC 5321 2.3.8), a line beginning with "." gets one more (4.5.2),
/// and CR LF ends the data when the message does not end with one. A source that fails, or
/// a connection that ends, before the message is whole is never followed by the "." that
/// would make it a mail: the connection is closed instead. BadInput, before anything is sent,
/// for no recipients, a line break in an address or the client domain, or an address that is
/// not one path (RFC 5321 4.1.2: brackets or blanks outside a quoted local part, controls,
/// bytes that are not UTF-8; an empty recipient), which would add parameters to MAIL or RCPT.
/// An address beyond ASCII goes with SMTPUTF8 on MAIL when the server offers it (RFC 6531
/// 3.4); when it does not, BadInput saying so, after EHLO, and QUIT.
TELWIRE_API Submission SubmitMail(const ServerAddress& server, const MailEnvelope& envelope,
                                  const ByteSource& message,
                                  const SubmissionSettings& settings = {});
/// The same for a message the caller holds.
TELWIRE_API Submission SubmitMail(const ServerAddress& server, const MailEnvelope& envelope,
                                  std::string_view message,
                                  const SubmissionSettings& settings = {});

/// Submits the mail as SubmitMail does a message, composed as it goes: From, To, Subject,
/// Date, Message-ID and MIME-Version; each text part 7bit when it is ASCII in short lines,
/// 8bit with BODY=8BITMIME on MAIL when it holds 8-bit bytes and the server offers 8BITMIME
/// (RFC 6152), quoted-printable otherwise (RFC 2045 6.7); attachments in base64, lines of 76.
/// Each boundary is random and of a form that no encoded part can hold; a text part that
/// holds a line of that form goes quoted-printable. A part whose source fails ends the
/// connection before the mail is whole.
TELWIRE_API Submission SubmitMail(const ServerAddress& server, const MailEnvelope& envelope,
                                  const MailContent& content,
                                  const SubmissionSettings& settings = {});

/// A whole message: From, To (the recipients joined by ", "), Subject, Date (now) and a
/// Message-ID of its own, and, when the body holds a byte that is not ASCII, MIME-Version,
/// "Content-Type: text/plain; charset=UTF-8" and "Content-Transfer-Encoding: 8bit"; then an
/// empty line and the body unchanged. Lines end in CR LF. From, To and Subject are folded at
/// their blanks and between addresses (RFC 5322 2.2.3), within 76 characters a line where a
/// blank allows; a display name or subject beyond ASCII, or a subject with a word too long
/// for a line, goes as RFC 2047 encoded words (UTF-8, base64). BadInput when a field holds CR,
/// LF or NUL, or an address is too long for a line (998).
TELWIRE_API Outcome ComposeMessage(const MessageFields& fields, std::string_view body,
                                   std::string& message);
/// The time as a Date field's value (RFC 5322 3.3), in UTC: "Tue, 22 Dec 2026 11:08:51 +0000".
TELWIRE_API std::string MessageDate(std::time_t time);

}  // namespace telwire
