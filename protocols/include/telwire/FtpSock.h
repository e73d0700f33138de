#pragma once
// FTP passive transfer on port 21 through the client's own command-reply dialogue.
// The client has one dialogue, and so one connection at a time: use it from one thread at a
// time, or under a lock of the caller's (telwire.h says what the threads may share).

#include <cstdint>
#include <string>

#include "telwire/Export.h"
#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire {

/// Connects, reads the greeting, sends USER and PASS. The control socket; -1 no connection
/// (last reply "Server not found"); -2 greeting not code 2; -3 user (needs code 3) or password
/// (needs code 2) refused, or holding CR or LF, which is refused before anything is sent.
TELWIRE_API SocketHandle FtpConnect(const std::string& host, const std::string& user,
                                    const std::string& password);
/// FtpConnect over explicit FTPS (RFC 4217), verified (see Tls.h): AUTH TLS after the greeting,
/// then USER and PASS over TLS, then "PBSZ 0" and "PROT P", so that every data connection of
/// FtpStartStore and FtpStartRetrieve is protected too, resuming the control connection's
/// session. The control socket; -1, -2 as FtpConnect; -3 also when PBSZ or PROT is refused;
/// -4 no TLS: the handshake or the certificate failed, AUTH TLS was refused, or the server
/// sent bytes before the handshake (the last reply says why; nothing of the login was sent).
TELWIRE_API SocketHandle FtpConnectSecure(const std::string& host, const std::string& user,
                                          const std::string& password, const TlsOptions& tls = {});
/// QUIT (its reply is not judged), then the control connection is closed. On a connection that
/// timed out or broke, QUIT goes out only if the socket takes it, and no reply is waited for.
TELWIRE_API void FtpQuit();
/// Sends "TYPE I" and, on an IPv4 control connection, "PASV" ("EPSV" after it when the server
/// refuses PASV with a code 5), on an IPv6 one "EPSV" alone (RFC 2428); then the store command,
/// and opens the passive data connection to the control connection's server on the port the
/// reply names. The data socket, or -1 (a refused step, no port in the reply, no data
/// connection, a name holding CR or LF). Raises EConvertError when the passive reply holds a
/// number that is not an integer. The data socket is under the low-speed limit.
TELWIRE_API SocketHandle FtpStartStore(const std::string& name);
/// The same for retrieving the named file.
TELWIRE_API SocketHandle FtpStartRetrieve(const std::string& name);
/// Closes the data connection and reads the completion reply; true on code 2, unless the data
/// connection timed out, was too slow or broke (a positive reply is then replaced by that). A
/// protected data connection that failed or was cut (no close_notify) gives false, the last
/// reply saying why.
TELWIRE_API bool FtpFinishTransfer(SocketHandle data);
/// The last reply line of the FTP dialogue.
TELWIRE_API std::string FtpLastReply();
/// The data port a 227 reply names: its last two numbers p1,p2 as p1 * 256 + p2 (modulo 65536),
/// read as RFC 1123 4.1.2.6 advises: from the first digit inside the parentheses up to the
/// closing one ("(h1,h2,h3,h4,p1,p2)." gives the six numbers, with or without the full stop),
/// or without parentheses from the first run of six comma-separated numbers behind the code.
/// False when there is no such text or fewer than two commas stand in it; raises EConvertError
/// when a number in the parentheses is not an integer. The host it names is never used.
TELWIRE_API bool PassivePort(const std::string& reply, Port& port);
/// Cuts the number behind the last comma (at most three characters, converted) off the text,
/// with the comma; without a comma, from the start. Raises EConvertError naming the
/// characters taken, leaving the text unchanged, when they are not an integer.
TELWIRE_API std::int32_t TakeLastNumber(std::string& text);
/// The size a reply to RETR announces in the "(N bytes)" many servers put behind it, or -1.
TELWIRE_API std::int64_t FtpAnnouncedSize(const std::string& reply);
/// The data port a 229 reply names (RFC 2428 3): "(|||port|)" with any printable delimiter
/// but a digit in place of "|", the port 1 to 65535. False when the reply has no such text.
TELWIRE_API bool ExtendedPassivePort(const std::string& reply, Port& port);

}  // namespace telwire
