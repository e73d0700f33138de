#pragma once
// The FTP data connection, once for both faces: passive mode (PASV, EPSV) or active mode
// (PORT, EPRT), the transfer command and its preliminary reply, TLS on the connection, and its
// close with the completion reply. Each step returns an outcome and tells the trace what it
// decided.

#include <chrono>
#include <string>

#include "telwire/CommandDialogue.h"
#include "telwire/Outcome.h"

namespace telwire::ftp {

/// A data connection, and the server's preliminary reply to the command that opened it.
struct DataConnection {
  SocketHandle socket = -1;
  Outcome preliminary;
  /// Why TLS on the data connection failed, when it did (the socket layer's reason).
  std::string tlsFailure;
};

/// How the data connection is made.
struct DataRequest {
  /// The transfer command: "RETR name", "STOR name", "MLSD", "LIST path"...
  std::string command;
  /// The server connects to the client (PORT, EPRT) instead of listening (PASV, EPSV).
  bool active = false;
  /// A data connection the server will not serve is closed by a draining close marked as
  /// complete (brief) instead of at once.
  bool drainRefused = false;
};

/// How long a reply may take that can no longer change the outcome (after a data connection
/// that stalled, or a handshake on it that failed), or that comes at once if at all.
std::chrono::milliseconds Grace();
/// True when a reply waits in the control connection's buffer or arrives within the limit.
bool ReplyFollows(CommandDialogue& server, std::chrono::milliseconds limit);

/// "TYPE I" (RFC 959 3.1.1.1: the default type is ASCII, in which a server rewrites line ends).
Outcome BinaryType(CommandDialogue& server);

/// Has the server listen for the data connection: PASV, then EPSV when the server refuses PASV
/// for good; EPSV alone on an IPv6 connection (RFC 2428). The port its reply names; BadReply
/// when it names none. Raises EConvertError, nothing sent after PASV, when a number in a 227
/// reply is not an integer.
Outcome EnterPassiveMode(CommandDialogue& server, Port& port);

/// The data connection for the request, open and under the low-speed limit once the server's
/// preliminary reply came (the outcome). A refusal, before or after the data connection was
/// made, is the outcome, and no data connection stays open. Raises as EnterPassiveMode.
Outcome OpenData(CommandDialogue& server, const DataRequest& request, DataConnection& data);

/// Closes the data connection and reads the completion reply to the command, which must be
/// positive. After a stall the reply can no longer change the result: a short grace alone.
Outcome CompleteTransfer(CommandDialogue& server, SocketHandle data, const std::string& command,
                         bool stalled);

}  // namespace telwire::ftp
