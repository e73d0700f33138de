#pragma once
// The command-reply dialogue of the SMTP, FTP and POP3 clients, under both faces: one command
// line out, a reply of one or more lines back, judged by one character (the window's clients) or
// into an Outcome by its reply code and what the socket layer recorded (the face). Each client
// owns one dialogue per connection it keeps; the connect path is one for both faces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/Export.h"
#include "telwire/FailureText.h"
#include "telwire/Outcome.h"
#include "telwire/ReplyRule.h"
#include "telwire/Tls.h"
#include "telwire/Trace.h"
#include "telwire/TraceNote.h"
#include "telwire/telwire.h"

namespace telwire {

namespace detail {
/// A member that makes its holder impossible to copy while it stays an aggregate.
struct TELWIRE_API NotCopied {
  NotCopied() = default;
  NotCopied(const NotCopied&) = delete;
  NotCopied& operator=(const NotCopied&) = delete;
};
}  // namespace detail

/// The control connection of one client: the rule that ends its replies, its two text
/// streams, the last reply line, and for the face the server it reached. Written
/// `CommandDialogue dialogue{ReplyRule::Smtp}` or `{.rule = ReplyRule::Smtp}`.
struct TELWIRE_API CommandDialogue {
  ReplyRule rule = ReplyRule::Ftp;
  SocketTextStream input{};
  SocketTextStream output{};
  std::string lastReply{};
  /// The server OpenServerDialogue last reached.
  ServerAddress address{};
  /// The dialogue owns an open connection (OpenServerDialogue's, until it is ended or
  /// dropped), which it closes without a closing command when it goes. The connects that give
  /// the socket to their caller (ConnectDialogue) leave it false: the caller ends it.
  bool open = false;
  /// The dialogue itself, by the name the face's sessions reach its streams through
  /// (`session.server.input`).
  CommandDialogue& dialogue = *this;
  /// A copy would share the connection and name the original as itself.
  [[no_unique_address]] detail::NotCopied notCopied{};

  ~CommandDialogue();
};

/// How a reply read ended.
enum class ReplyEnd : std::uint8_t {
  Whole,     ///< its last line came (which may be an empty line the server sent)
  Cut,       ///< the input ended first: the server closed, or the connection broke
  TooLong,   ///< it passed a cap (kReplyLineLimit, kReplyLimit); the input is cut off
  TimedOut,  ///< it did not come, all of it, within its limit (or came too slowly)
};

/// Reply classes: the first digit of a reply code (RFC 959 4.2, RFC 5321 4.2.1).
inline constexpr char kPositivePreliminary = '1';
inline constexpr char kPositiveCompletion = '2';
inline constexpr char kPositiveIntermediate = '3';
inline constexpr char kTransientNegative = '4';
inline constexpr char kPermanentNegative = '5';

/// What a connect gives instead of a socket.
inline constexpr SocketHandle kNoConnection = -1;
inline constexpr SocketHandle kGreetingRefused = -2;
inline constexpr SocketHandle kLoginRefused = -3;
/// The secure connects only: no TLS could be had (the handshake or the certificate failed, the
/// server refused the upgrade or sent bytes before the handshake); the socket is then closed
/// and the last reply says why.
inline constexpr SocketHandle kTlsRefused = -4;

/// Caps on what a server may send in one reply; past either, the reply reads as the end of
/// input ("?"), the input is cut off, and the last reply is kTooMuchReply.
inline constexpr std::size_t kReplyLineLimit = 64 * 1024;
inline constexpr std::size_t kReplyLimit = 1024 * 1024;
inline constexpr const char* kTooMuchReply = "The server sent too much";

/// Reads one reply (up to the line the dialogue's rule takes for its last) and gives its last
/// line, which also becomes the last reply. Empty at end of input.
/// All its lines must come within one wait limit, or within the limit given; when the
/// connection fails (times out, breaks) the last reply says so (ConnectionFailureText).
TELWIRE_API std::string ReadReply(CommandDialogue& dialogue);
TELWIRE_API std::string ReadReply(CommandDialogue& dialogue, std::chrono::milliseconds limit);
/// Reads one reply as ReadReply does and says how it ended. When whole, its last line is the
/// last reply and, with lines given, every line of it is there (none otherwise); else the
/// last reply says what happened instead (kTooMuchReply, ConnectionFailureText), or is empty
/// when the server closed.
TELWIRE_API ReplyEnd ReceiveReply(CommandDialogue& dialogue, std::chrono::milliseconds limit,
                                  std::vector<std::string>* lines = nullptr);
/// ReadReply that also gives every line of the reply, the last one included (none when the
/// reply was too much or the input ended).
TELWIRE_API std::string ReadReplyLines(CommandDialogue& dialogue, std::vector<std::string>& lines);
/// Sends the text and CR LF at once; reads nothing.
TELWIRE_API void SendLine(CommandDialogue& dialogue, const std::string& text);
/// Reads a reply and gives its first character, "?" for an empty line.
TELWIRE_API char ReplyCode(CommandDialogue& dialogue);
TELWIRE_API char ReplyCode(CommandDialogue& dialogue, std::chrono::milliseconds limit);
/// SendLine, then ReplyCode.
TELWIRE_API char SendCommand(CommandDialogue& dialogue, const std::string& text);
TELWIRE_API char SendCommand(CommandDialogue& dialogue, const std::string& text,
                             std::chrono::milliseconds limit);
/// A copy of the last reply.
TELWIRE_API std::string LastReply(const CommandDialogue& dialogue);

/// A login command and the reply code it must get; with a field named, the command is refused
/// before anything is sent when its text holds a line break or a NUL (RefuseLineBreak). With a
/// shown form, the trace is told that the command holds a secret (TraceNote::Masked). Its text
/// (a password's command, say) is wiped when it goes.
struct TELWIRE_API LoginCommand {
  std::string text;
  char code;
  std::string field{};
  std::string shown{};
  ~LoginCommand();
};

/// What one client's connect does, in this order: the login commands' fields are checked; the
/// connection is made (TLS from the first byte when implicit); the greeting is read within its
/// limit; afterGreeting runs; for an upgrade, offered is asked, the upgrade command sent, TLS
/// started and afterGreeting run again (what the server said before TLS is forgotten,
/// RFC 3207 4.2); then the login commands, each of which must get its code.
struct TELWIRE_API DialogueConnect {
  Port port = 0;
  char greetingCode = kPositiveCompletion;
  std::chrono::milliseconds greetingLimit{0};  ///< 0: the socket layer's wait limit
  Security tls = Security::Plain;
  LoginCommand upgrade{};
  std::vector<LoginCommand> logins{};
  /// A step of the client's own after the greeting (SMTP's EHLO); false refuses the login.
  std::function<bool()> afterGreeting{};
  /// Whether the server offers the upgrade (EHLO keywords, CAPA, FEAT); false refuses TLS,
  /// notOffered then being the last reply.
  std::function<bool()> offered{};
  std::string notOffered{};
  /// The last reply when no connection could be made; empty leaves it as it was.
  std::string notReached{};
};

/// The one connect of the window's clients (SmtpSock, FtpSock, PopSock), plain or secure,
/// over the opening OpenServerDialogue runs. Gives the socket, which the caller then owns;
/// kNoConnection when no connection could be made; kGreetingRefused when the greeting does not
/// get its code; kLoginRefused when a field holds a line break (nothing is sent), afterGreeting
/// fails or a login command does not get its code; kTlsRefused when TLS could not be had (the
/// reason is the last reply; nothing goes on in the clear). The socket is closed on every
/// refusal.
TELWIRE_API SocketHandle ConnectDialogue(CommandDialogue& dialogue, const std::string& host,
                                         const DialogueConnect& steps, const TlsOptions& tls = {});

/// ConnectDialogue in the clear: opens host:port, binds the dialogue's streams, reads the
/// greeting and sends the login commands in order. Gives the socket; kNoConnection when no
/// connection could be made; kGreetingRefused when the greeting's code is not greetingCode;
/// kLoginRefused when a login command does not get its code (the socket is then closed
/// gracefully and the rest is not sent).
TELWIRE_API SocketHandle OpenDialogue(CommandDialogue& dialogue, const std::string& host, Port port,
                                      char greetingCode, const std::vector<LoginCommand>& logins);

/// ConnectDialogue over TLS. Without an upgrade command TLS starts right after the connect
/// (implicit TLS); with one (STLS, AUTH TLS) it starts once the greeting was positive and the
/// command got its code. The logins then go over TLS. Results as OpenDialogue's, and
/// kTlsRefused; never does it go on without TLS.
TELWIRE_API SocketHandle OpenSecureDialogue(CommandDialogue& dialogue, const std::string& host,
                                            Port port, char greetingCode,
                                            const std::string& upgradeCommand, char upgradeCode,
                                            const std::vector<LoginCommand>& logins,
                                            const TlsOptions& tls);
/// Starts TLS in mid-stream on the dialogue's connection, after the server's go-ahead. False
/// when it fails, the last reply then saying why (the socket is left to the caller to close).
TELWIRE_API bool UpgradeDialogue(CommandDialogue& dialogue, const std::string& host,
                                 const TlsOptions& tls);

/// CheckLineField for the window's clients: true when the text holds CR, LF or NUL, the last
/// reply then saying which field it was.
TELWIRE_API bool RefuseLineBreak(CommandDialogue& dialogue, const std::string& text,
                                 const std::string& field);

/// True when the dialogue's connection has failed; the last reply then says how.
TELWIRE_API bool NoteConnectionFailure(CommandDialogue& dialogue);
/// Ends the connection: sends the command (QUIT) and reads its reply, not judged, unless the
/// connection has failed, when nothing is waited for; then closes the output stream.
TELWIRE_API void EndDialogue(CommandDialogue& dialogue, const std::string& command);

// ---------------------------------------------------------------------------------------------
// The face's steps: each judged into an Outcome by its reply code and by what the socket layer
// recorded, never by the text of a reply.

/// Connects to the address (ending a connection the dialogue still had), starts TLS at once
/// for implicit security, and reads the greeting, which must have the code: the opening
/// ConnectDialogue runs too. BadInput for an empty host or port 0; the connect's own kind when
/// no connection was made; TlsOutcome's kind when TLS failed; a refused or missing greeting as
/// ExpectReply gives it. On any failure the connection is closed. The greeting comes within
/// the limit.
TELWIRE_API Outcome OpenServerDialogue(CommandDialogue& server, const ServerAddress& address,
                                       const TlsOptions& tls, char greetingCode,
                                       std::chrono::milliseconds limit = SocketTimeLimits().wait);
/// Reads one reply, all of it within the limit: Ok (with the reply line and its code) when its
/// first character is code; RefusedByServer, naming what was refused, when it is another (an
/// empty line included); when no whole reply came, the way the connection ended (TimedOut,
/// TooSlow, BrokeOff), or TooMuch when the reply passed the dialogue's caps.
TELWIRE_API Outcome ExpectReply(CommandDialogue& server, char code, std::string_view what,
                                std::chrono::milliseconds limit = SocketTimeLimits().wait);
/// ExpectReply that also gives the reply's lines (an EHLO or FEAT reply).
TELWIRE_API Outcome ExpectReplyLines(CommandDialogue& server, char code, std::string_view what,
                                     std::vector<std::string>& lines);
/// Sends the command line, then ExpectReply.
TELWIRE_API Outcome Command(CommandDialogue& server, const std::string& text, char code,
                            std::string_view what,
                            std::chrono::milliseconds limit = SocketTimeLimits().wait);
/// Command for a line that holds a secret (a password, credentials): the trace is told first
/// how it may be shown (TraceNote::Masked), "PASS ****" say.
TELWIRE_API Outcome SecretCommand(CommandDialogue& server, const std::string& text,
                                  std::string_view shown, char code, std::string_view what);
/// The upgrade command (STARTTLS, STLS, AUTH TLS) and TLS on its go-ahead, verified against
/// the host. UpgradeRefused (with the server's reply) when the server refuses it, TlsOutcome's
/// kind when the handshake fails.
TELWIRE_API Outcome UpgradeServerDialogue(CommandDialogue& server, const std::string& command,
                                          char code, const TlsOptions& tls);
/// The outcome of a step that got no reply: how the connection ended, while doing what.
TELWIRE_API Outcome NoReplyOutcome(CommandDialogue& server, std::string_view what);
/// NoReplyOutcome for a reply that ended so: TooMuch for one too long.
TELWIRE_API Outcome NoReplyOutcome(CommandDialogue& server, std::string_view what, ReplyEnd end);
/// Ends the connection with the command (QUIT), judging its reply by the code, and closes it,
/// the exchange being complete (the close drains only briefly). Ok at once for a connection
/// that is not open. A connection that failed is not waited on.
TELWIRE_API Outcome EndServerDialogue(CommandDialogue& server, const std::string& command,
                                      char code);
/// Ends a session whose opening failed, keeping the failed step's outcome: a server that refused
/// the step is still in step and gets the command (QUIT), its reply not judged; a failed
/// connection is closed without one.
TELWIRE_API Outcome EndFailedOpening(CommandDialogue& server, Outcome failed,
                                     const std::string& command, char code);
/// Closes the connection without a command; harmless when it is closed.
TELWIRE_API void DropServerDialogue(CommandDialogue& server);

/// BadInput when a text that goes into a command or header line holds CR or LF, which would
/// let it add lines of its own, or NUL, naming the field; Ok otherwise.
TELWIRE_API Outcome CheckLineField(std::string_view text, std::string_view field);
/// The three-digit code a reply line begins with, 0 when it begins otherwise (POP3).
TELWIRE_API int ReplyNumber(std::string_view line);

}  // namespace telwire
