#pragma once
// Mailbox reading for programs: a POP3 session on any server address, the messages listed with
// their sizes and ids, each retrieved to a sink with its line ends as stored, deletions only
// when asked, every step a typed outcome.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/Outcome.h"
#include "telwire/ServerDialogue.h"
#include "telwire/Tls.h"

namespace telwire {

/// One POP3 session: its connection and the messages marked for deletion.
struct MailboxSession {
  ServerDialogue server{ReplyRule::SingleLine};
  std::vector<std::int32_t> marked;
};

/// How a session logs in.
enum class MailboxLogin : std::uint8_t {
  UserPass,   ///< USER and PASS (RFC 1939 7)
  SaslPlain,  ///< CAPA (RFC 2449 5) first: AUTH PLAIN (RFC 5034 4, RFC 4616) when it lists
              ///< SASL PLAIN, USER and PASS when it does not (or CAPA is refused)
};

/// Connects, reads the greeting and logs in as login asks: STLS first for an upgrade
/// (RFC 2595 4), TLS from the first byte for implicit security (POP3S). BadInput, before
/// anything is sent, for a line break or NUL in the user name or password.
Outcome OpenMailbox(MailboxSession& session, const ServerAddress& address, const std::string& user,
                    const std::string& password, const TlsOptions& tls = {},
                    MailboxLogin login = MailboxLogin::UserPass);

/// True when the lines of a CAPA response (without its status line and final ".") list the
/// SASL mechanism among those of their "SASL" line (RFC 2449 6.3, RFC 5034 6); tags and
/// mechanisms match in either case.
bool CapaOffersSasl(const std::vector<std::string>& capabilities, std::string_view mechanism);

/// A message of the mailbox and its size in octets (LIST).
struct MessageSize {
  std::int32_t number = 0;
  std::uint64_t size = 0;
};
/// A message of the mailbox and its unique id (UIDL).
struct MessageId {
  std::int32_t number = 0;
  std::string id;
};
/// The messages with their sizes (LIST, RFC 1939 5), in the server's order; BadReply when a
/// line of the listing is not a number and a size (the session stays in step).
Outcome ListMessages(MailboxSession& session, std::vector<MessageSize>& messages);
/// The messages with their unique ids (UIDL, RFC 1939 7); RefusedByServer from a server that
/// has no UIDL.
Outcome ListMessageIds(MailboxSession& session, std::vector<MessageId>& messages);
/// Retrieves the message (RETR) to the sink, piece by piece as it arrives: its lines with their
/// line ends as the server sent them and the dot that stuffs a line removed (RFC 1939 3), up to
/// the line "." that ends it. A message that ends before that line is no message: BrokeOff (or
/// the connection's own kind), also in the clear.
Outcome RetrieveMessage(MailboxSession& session, std::int32_t number, const ByteSink& sink);
/// The message's header section and the first bodyLines lines of its body (TOP, RFC 1939 7),
/// to the sink as RetrieveMessage gives a message: unstuffed, BrokeOff when it is cut.
/// RefusedByServer, with its reply, from a server that has no TOP.
Outcome RetrieveHeaders(MailboxSession& session, std::int32_t number, std::uint32_t bodyLines,
                        const ByteSink& sink);
/// Marks the message for deletion (DELE). The server deletes it only when the session ends
/// with QUIT's positive reply (RFC 1939 6: the UPDATE state).
Outcome MarkForDeletion(MailboxSession& session, std::int32_t number);
/// QUIT, judged, and the connection closed. deleted counts the messages marked for deletion
/// when QUIT got "+OK", else 0: without it the server deleted none of them.
Outcome CloseMailbox(MailboxSession& session, std::size_t& deleted);

}  // namespace telwire
