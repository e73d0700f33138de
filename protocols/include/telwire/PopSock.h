#pragma once
// POP3 mailbox reading on port 110 through the client's own command-reply dialogue.
// The client has one dialogue, and so one connection at a time: use it from one thread at a
// time, or under a lock of the caller's (telwire.h says what the threads may share).

#include <cstdint>
#include <string>

#include "telwire/Export.h"
#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire {

/// Connects, reads the greeting, sends USER and PASS. The socket; -1 no connection (the last
/// reply says the server was not reached); -2 greeting not "+"; -3 user name or password
/// refused, or holding a line break (then nothing is sent, and the last reply says why).
TELWIRE_API SocketHandle PopConnect(const std::string& host, const std::string& user,
                                    const std::string& password);
/// How a secure mailbox connection gets its TLS.
enum class PopSecurity {
  kImplicitTls,  ///< POP3S: TLS from the first byte, port 995 (RFC 8314)
  kStls,         ///< STLS after the greeting, port 110 (RFC 2595 4)
};
/// Connects over TLS, verified (see Tls.h), then USER and PASS as PopConnect does. The socket;
/// -1, -2, -3 as PopConnect; -4 no TLS: the handshake or the certificate failed, STLS was
/// refused, or the server sent bytes before the handshake (the last reply says why; the user
/// name and password were not sent). Over it, a message cut off before its final "." is
/// refused: PopRetrieve gives the empty text and the last reply says why.
TELWIRE_API SocketHandle PopConnectSecure(const std::string& host, const std::string& user,
                                          const std::string& password, PopSecurity security,
                                          const TlsOptions& tls = {});
/// The message count of the STAT reply, or -1 when it is refused or holds no blank.
TELWIRE_API std::int32_t PopMessageCount();
/// The message as stored (stuffing dots removed), each line followed by CR LF; empty when the
/// server refuses. When the connection ends before the final ".", or the text would pass
/// 256 MiB (the last reply then says the server sent too much), the text received so far. The
/// message is bounded by the low-speed limit; a failure's last reply says what happened.
TELWIRE_API std::string PopRetrieve(std::int32_t number);
/// QUIT (its reply is not judged), then the connection is closed. On a connection that timed
/// out or broke, QUIT goes out only if the socket takes it, and no reply is waited for.
TELWIRE_API void PopQuit();
/// The last reply line of the POP3 dialogue.
TELWIRE_API std::string PopLastReply();
/// The size a positive reply to RETR announces ("+OK 1234 octets", which RFC 1939 does not
/// fix but many servers send), or -1.
TELWIRE_API std::int64_t PopAnnouncedOctets(const std::string& reply);
/// The message count of a STAT reply: the digits after its first blank (and any blanks behind
/// it), 0 when none stand there, the largest 32-bit value when too large; -1 with no blank.
TELWIRE_API std::int32_t TakeMessageCount(const std::string& reply);

}  // namespace telwire
