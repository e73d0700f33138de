#pragma once
// The command-reply dialogue shared by the SMTP, FTP and POP3 clients: one command line out,
// a reply of one or more lines back, judged by one character. Each client owns one dialogue
// for the whole run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "telwire/Export.h"
#include "telwire/Tls.h"
#include "telwire/Trace.h"
#include "telwire/telwire.h"

namespace telwire {

/// Where a protocol's reply ends.
enum class ReplyRule : std::uint8_t {
  /// RFC 959 4.2: a reply opened by a code and "-" ("220-") ends at the line that begins with
  /// the same code and a blank, whatever the lines between hold (a welcome file, indented
  /// lines); any other reply ends at the first line without "-" in fourth place.
  Ftp,
  /// RFC 5321 4.2: every line but the last has "-" in fourth place; the last is the code alone
  /// or the code, a blank and text.
  Smtp,
  /// RFC 1939 3: a status line is the whole reply.
  SingleLine,
};

/// The control connection of one client: its two text streams, the last reply line and the
/// rule that ends its replies.
struct TELWIRE_API CommandDialogue {
  SocketTextStream input{};
  SocketTextStream output{};
  std::string lastReply{};
  ReplyRule rule = ReplyRule::Ftp;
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
/// Whether the line ends the reply that began with firstLine, by the rule.
TELWIRE_API bool EndsReply(ReplyRule rule, const std::string& firstLine, const std::string& line);
/// EndsReply by the FTP rule, which also reads SMTP's "ddd " and POP3's status lines.
TELWIRE_API bool EndsReply(const std::string& firstLine, const std::string& line);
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

/// How a connect gets its TLS.
enum class DialogueTls : std::uint8_t {
  None,      ///< in the clear
  Implicit,  ///< TLS from the first byte
  Upgrade,   ///< the upgrade command (STARTTLS, STLS, AUTH TLS) after the greeting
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
  DialogueTls tls = DialogueTls::None;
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

/// The one connect of every client, plain or secure. Gives the socket; kNoConnection when no
/// connection could be made; kGreetingRefused when the greeting does not get its code;
/// kLoginRefused when a field holds a line break (nothing is sent), afterGreeting fails or a
/// login command does not get its code; kTlsRefused when TLS could not be had (the reason is
/// the last reply; nothing goes on in the clear). The socket is closed on every refusal.
TELWIRE_API SocketHandle ConnectDialogue(CommandDialogue& dialogue, const std::string& host,
                                         const DialogueConnect& steps, const TlsOptions& tls = {});

/// The connect common to the clients: opens host:port, binds the dialogue's streams, reads the
/// greeting and sends the login commands in order. Gives the socket; kNoConnection when no
/// connection could be made; kGreetingRefused when the greeting's code is not greetingCode;
/// kLoginRefused when a login command does not get its code (the socket is then closed
/// gracefully and the rest is not sent).
TELWIRE_API SocketHandle OpenDialogue(CommandDialogue& dialogue, const std::string& host, Port port,
                                      char greetingCode, const std::vector<LoginCommand>& logins);

/// OpenDialogue over TLS. Without an upgrade command TLS starts right after the connect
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

/// True when a text that is to go into a command or header line holds CR or LF, which would
/// let it add lines of its own, or NUL. The last reply then says which field it was.
TELWIRE_API bool RefuseLineBreak(CommandDialogue& dialogue, const std::string& text,
                                 const std::string& field);

/// What the last reply says of a connection that failed that way, with the limits in force:
/// "The server did not answer within 30 s", "The server sent less than 1 KiB in 30 s",
/// "The connection broke off".
TELWIRE_API std::string ConnectionFailureText(ConnectionFailure failure);
/// What a connection whose sends stalled says, with the limits in force: "The server took no
/// data for 30 s", "The server took less than 1 KiB in 30 s"; empty for one that did not.
TELWIRE_API std::string SendStallText(SocketHandle socket);
/// True when the dialogue's connection has failed; the last reply then says how.
TELWIRE_API bool NoteConnectionFailure(CommandDialogue& dialogue);
/// Ends the connection: sends the command (QUIT) and reads its reply, not judged, unless the
/// connection has failed, when nothing is waited for; then closes the output stream.
TELWIRE_API void EndDialogue(CommandDialogue& dialogue, const std::string& command);

}  // namespace telwire
