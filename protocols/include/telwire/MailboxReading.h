#pragma once
// Mailbox reading for programs: a POP3 session on any server address, the messages listed with
// their sizes and ids, each retrieved to a sink with its line ends as stored, deletions only
// when asked, every step a typed outcome.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/CommandDialogue.h"
#include "telwire/Export.h"
#include "telwire/Outcome.h"
#include "telwire/Tls.h"

namespace telwire {

/// The caps on a listing (LIST, UIDL): far above any real mailbox, they keep a server that
/// lists without end from taking all the memory.
inline constexpr std::size_t kListingLineLimit = 1'000'000;
inline constexpr std::size_t kListingByteLimit = 64 * 1024 * 1024;
struct TELWIRE_API ListingLimits {
  std::size_t lines = kListingLineLimit;  ///< lines before the final "."
  std::size_t bytes = kListingByteLimit;  ///< bytes of those lines, line ends included
};

/// One POP3 session: its connection, the messages marked for deletion, and its caps.
struct TELWIRE_API MailboxSession {
  CommandDialogue server{ReplyRule::SingleLine};
  std::vector<std::int32_t> marked;
  ListingLimits listing;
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
TELWIRE_API Outcome OpenMailbox(MailboxSession& session, const ServerAddress& address,
                                const std::string& user, const std::string& password,
                                const TlsOptions& tls = {},
                                MailboxLogin login = MailboxLogin::UserPass);

/// True when the lines of a CAPA response (without its status line and final ".") list the
/// SASL mechanism among those of their "SASL" line (RFC 2449 6.3, RFC 5034 6); tags and
/// mechanisms match in either case.
TELWIRE_API bool CapaOffersSasl(const std::vector<std::string>& capabilities,
                                std::string_view mechanism);

/// A message of the mailbox and its size in octets (LIST).
struct TELWIRE_API MessageSize {
  std::int32_t number = 0;
  std::uint64_t size = 0;
};
/// A message of the mailbox and its unique id (UIDL).
struct TELWIRE_API MessageId {
  std::int32_t number = 0;
  std::string id;
};
/// The messages with their sizes (LIST, RFC 1939 5), in the server's order; BadReply when a
/// line of the listing is not a number and a size (the session stays in step); TooMuch, and
/// the session ended, when the listing passes the session's caps.
TELWIRE_API Outcome ListMessages(MailboxSession& session, std::vector<MessageSize>& messages);
/// The messages with their unique ids (UIDL, RFC 1939 7); RefusedByServer from a server that
/// has no UIDL; BadReply for an id that is not 1 to 70 characters of 0x21 to 0x7E; TooMuch as
/// for LIST.
TELWIRE_API Outcome ListMessageIds(MailboxSession& session, std::vector<MessageId>& messages);
/// Retrieves the message (RETR) to the sink, piece by piece as it arrives: its lines with their
/// line ends as the server sent them and the dot that stuffs a line removed (RFC 1939 3), up to
/// the line "." that ends it. A message that ends before that line is no message: BrokeOff (or
/// the connection's own kind), also in the clear.
TELWIRE_API Outcome RetrieveMessage(MailboxSession& session, std::int32_t number,
                                    const ByteSink& sink);
/// The message's header section and the first bodyLines lines of its body (TOP, RFC 1939 7),
/// to the sink as RetrieveMessage gives a message: unstuffed, BrokeOff when it is cut.
/// RefusedByServer, with its reply, from a server that has no TOP.
TELWIRE_API Outcome RetrieveHeaders(MailboxSession& session, std::int32_t number,
                                    std::uint32_t bodyLines, const ByteSink& sink);
/// Marks the message for deletion (DELE). The server deletes it only when the session ends
/// with QUIT's positive reply (RFC 1939 6: the UPDATE state).
TELWIRE_API Outcome MarkForDeletion(MailboxSession& session, std::int32_t number);
/// QUIT, judged, and the connection closed. deleted counts the messages marked for deletion
/// when QUIT got "+OK", else 0: without it the server deleted none of them.
TELWIRE_API Outcome CloseMailbox(MailboxSession& session, std::size_t& deleted);

}  // namespace telwire
