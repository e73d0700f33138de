#pragma once
// Mailbox reading for programs: a POP3 session on any server address, the messages listed with
// their sizes and ids, each retrieved to a sink with its line ends as stored, deletions only
// when asked, every step a typed outcome.

#include <cstddef>
#include <cstdint>
#include <string>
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

/// Connects, reads the greeting and logs in with USER and PASS: STLS first for an upgrade
/// (RFC 2595 4), TLS from the first byte for implicit security (POP3S). BadInput, before
/// anything is sent, for a line break in the user name or password.
Outcome OpenMailbox(MailboxSession& session, const ServerAddress& address, const std::string& user,
                    const std::string& password, const TlsOptions& tls = {});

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
