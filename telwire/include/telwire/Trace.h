#pragma once
// The trace of the socket layer: one sink, set by the program, that is told of every line that
// crosses a text channel and of the connections under them, as it happens, and of what the
// protocol clients decide about them (notes). Off by default; while no sink is set, nothing
// makes an event and nothing is called. Threads: the sink is called on the thread whose call
// made the event, one event at a time across all threads (the layer holds a lock of its own
// while the sink runs, so the sink must not set a sink); the sink may be set or cleared at any
// time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "telwire/Export.h"
#include "telwire/telwire.h"

namespace telwire {

enum class TraceKind : std::uint8_t {
  Connected,     ///< a TCP connection was made: text the peer's address, number its port
  NoConnection,  ///< a connect failed: text the host as given, number the port
  Sent,          ///< a line went out: text without the CR LF the channel adds
  Received,      ///< a line came in: text without its line end
  InputLimited,  ///< the input stream delivers only number more bytes (0: it is cut off)
  InputEnded,    ///< the input ended: number the ConnectionFailure, text its short name
  Closed,        ///< the socket was closed
  TlsHandshake,  ///< a TLS handshake ended: text the certificate's subject and issuer and the
                 ///< verification's result, or why it failed
  Note,          ///< a client tells what it decided: the event's note says what
};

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

struct TELWIRE_API TraceEvent {
  TraceKind kind;
  SocketHandle socket;
  std::string_view text;
  std::int64_t number = 0;
  TraceNote note = TraceNote::None;  ///< for a Note
};

using TraceSink = std::function<void(const TraceEvent&)>;

/// Sets the one sink; an empty one turns the trace off.
TELWIRE_API void SetTraceSink(TraceSink sink);

namespace detail {
TELWIRE_API inline std::atomic<bool> traceOn = false;
TELWIRE_API void DeliverTrace(const TraceEvent& event);
}  // namespace detail

/// True while a sink is set.
inline bool TraceOn() { return detail::traceOn.load(std::memory_order_relaxed); }
/// Tells the sink, when there is one.
inline void Trace(TraceKind kind, SocketHandle socket, std::string_view text,
                  std::int64_t number = 0) {
  if (TraceOn()) detail::DeliverTrace({kind, socket, text, number});
}

/// A client tells the sink, when there is one, what it decided about the connection.
inline void TraceNoteOf(TraceNote note, SocketHandle socket, std::string_view text = {},
                        std::int64_t number = 0) {
  if (TraceOn()) detail::DeliverTrace({TraceKind::Note, socket, text, number, note});
}

// What the layer tells the sink of a connection. Only a connection told as made is told of
// afterwards, and its end of input once.

/// A connection made, to its peer's address in its text form ("127.0.0.1", "::1").
TELWIRE_API void TraceConnected(SocketHandle socket, std::string_view address, Port port);
/// The text channel's input ended: number the ConnectionFailure (None: the peer closed).
TELWIRE_API void TraceInputEnded(SocketHandle socket, ConnectionFailure failure);
/// The socket was closed.
TELWIRE_API void TraceClosed(SocketHandle socket);

}  // namespace telwire
