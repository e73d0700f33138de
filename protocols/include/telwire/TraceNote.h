#pragma once
// The kinds of the notes the protocol clients give the trace (TraceNoteOf) beside the lines
// that cross their connections: what they decided that no line says.

#include <cstdint>

#include "telwire/Trace.h"

namespace telwire {

/// What a client tells of its dialogue, beside the lines that cross it.
enum class TraceNote : std::uint8_t {
  None,
  ReplyEnded,        ///< a reply of several lines ended: number the ReplyRule that ended it
  Masked,            ///< the next line sent holds a secret: text is that line as it may be shown
  PassivePort,       ///< the passive reply read names the data port: number the port, text the
                     ///< command (PASV, EPSV); the data connection goes to the control server
  NoPassivePort,     ///< the passive reply names no port the client can use: the transfer fails
  PassiveFallback,   ///< PASV was refused for good: EPSV is asked instead
  DataStarted,       ///< SMTP: DATA was accepted; the header and body go out next
  DataEnded,         ///< SMTP: the body has gone out; the lone "." follows
  RetrievalStarted,  ///< a retrieval began (POP3 RETR, FTP RETR): number the size the server
                     ///< announced, -1 when it announced none
  RetrievalEnded,    ///< the retrieval ended: number its size in bytes (-1 where the caller read
                     ///< it), text "cut" when it ended before its end
  HttpRequest,       ///< HTTP: a request goes out (each hop of a redirect its own): text the
                     ///< version its answer is read by, "HTTP/1.1" or "HTTP/1.0"
  HttpInterim,       ///< HTTP: the answer read is interim (1xx): number its status; the final
                     ///< answer follows
  HttpBody,          ///< HTTP: how the body is framed: text "length" (number the length),
                     ///< "chunked", "close" (it ends at the server's close) or "none"
};

}  // namespace telwire
