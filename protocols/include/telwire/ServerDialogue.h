#pragma once
// The command-reply conversation of the face's mail and file clients: the clients' dialogue
// with a server at any address, port and security, each step judged into an Outcome by its
// reply code and by what the socket layer recorded, never by the text of a reply.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/CommandDialogue.h"
#include "telwire/Export.h"
#include "telwire/Outcome.h"
#include "telwire/Tls.h"

namespace telwire {

/// One connection of a face client: its dialogue and the server it reached. It owns the
/// connection: one still open when it goes is closed without a closing command.
struct TELWIRE_API ServerDialogue {
  CommandDialogue dialogue;
  ServerAddress address;
  /// Connected and not yet ended.
  bool open = false;

  /// A dialogue whose replies end by the protocol's rule.
  explicit ServerDialogue(ReplyRule rule) { dialogue.rule = rule; }
  ~ServerDialogue();
  ServerDialogue(const ServerDialogue&) = delete;
  ServerDialogue& operator=(const ServerDialogue&) = delete;
};

/// Connects to the address (ending a connection the dialogue still had), starts TLS at once
/// for implicit security, and reads the greeting, which must have the code. BadInput for an
/// empty host or port 0; the connect's own kind when no connection was made;
/// TlsOutcome's kind when TLS failed; a refused or missing greeting as ExpectReply gives it.
/// On any failure the connection is closed. The greeting comes within the limit.
TELWIRE_API Outcome OpenServerDialogue(ServerDialogue& server, const ServerAddress& address,
                                       const TlsOptions& tls, char greetingCode,
                                       std::chrono::milliseconds limit = SocketTimeLimits().wait);
/// Reads one reply, all of it within the limit: Ok (with the reply line and its code) when its
/// first character is code; RefusedByServer, naming what was refused, when it is another; when
/// no reply came, the way the connection ended (TimedOut, TooSlow, BrokeOff), or TooMuch when
/// the reply passed the dialogue's caps.
TELWIRE_API Outcome ExpectReply(ServerDialogue& server, char code, std::string_view what,
                                std::chrono::milliseconds limit = SocketTimeLimits().wait);
/// ExpectReply that also gives the reply's lines (an EHLO or FEAT reply).
TELWIRE_API Outcome ExpectReplyLines(ServerDialogue& server, char code, std::string_view what,
                                     std::vector<std::string>& lines);
/// Sends the command line, then ExpectReply.
TELWIRE_API Outcome Command(ServerDialogue& server, const std::string& text, char code,
                            std::string_view what,
                            std::chrono::milliseconds limit = SocketTimeLimits().wait);
/// The upgrade command (STARTTLS, STLS, AUTH TLS) and TLS on its go-ahead, verified against
/// the host. UpgradeRefused (with the server's reply) when the server refuses it, TlsOutcome's
/// kind when the handshake fails.
TELWIRE_API Outcome UpgradeServerDialogue(ServerDialogue& server, const std::string& command,
                                          char code, const TlsOptions& tls);
/// The outcome of a step that got no reply: how the connection ended, while doing what.
TELWIRE_API Outcome NoReplyOutcome(ServerDialogue& server, std::string_view what);
/// Ends the connection with the command (QUIT), judging its reply by the code, and closes it,
/// the exchange being complete (the close drains only briefly). Ok at once for a connection
/// that is not open. A connection that failed is not waited on.
TELWIRE_API Outcome EndServerDialogue(ServerDialogue& server, const std::string& command,
                                      char code);
/// Ends a session whose opening failed, keeping the failed step's outcome: a server that refused
/// the step is still in step and gets the command (QUIT), its reply not judged; a failed
/// connection is closed without one.
TELWIRE_API Outcome EndFailedOpening(ServerDialogue& server, Outcome failed,
                                     const std::string& command, char code);
/// Closes the connection without a command; harmless when it is closed.
TELWIRE_API void DropServerDialogue(ServerDialogue& server);

/// BadInput when a text that goes into a command or header line holds CR, LF or NUL, naming
/// the field; Ok otherwise.
TELWIRE_API Outcome CheckLineField(std::string_view text, std::string_view field);
/// The three-digit code a reply line begins with, 0 when it begins otherwise (POP3).
TELWIRE_API int ReplyNumber(std::string_view line);

}  // namespace telwire
