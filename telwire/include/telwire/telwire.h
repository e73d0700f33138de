#pragma once
// The socket layer: network session, stream connections, the line-oriented text channel and
// datagram broadcast, over blocking POSIX sockets. Nothing here raises an error of its own
// except the text channel's I/O check: failures come back as -1, 0, false or empty texts.
//
// Threads. Separate connections may be used from several threads at once, each connection
// (its socket and the text channel's two records over it) from one thread at a time; the
// connects, the name lookups, the page fetches and the TLS sessions share nothing a caller
// must guard. What a call reports afterwards belongs to the calling thread: LastConnectFailure,
// the pending I/O code, HttpLastFailure. The one exception to "one thread per connection":
// another thread may closesocket a socket to cancel a call waiting on it; the waiting call
// then ends at once (as at the peer's close, or with its TLS cut), and the socket's number
// stays taken until it has ended, so nothing it notes reaches a later socket. After that close
// the number is no longer the caller's: as with a descriptor, it may name a new socket.
// Settings (SocketTimeLimits, the clients' limits and names) are read by every thread: set
// them before the threads that use them start, or while none is under way. The trace sink may
// be set at any time (Trace.h). The SMTP, FTP and POP3 clients each hold one dialogue, by
// design: each client is used from one thread at a time, or under a lock of the caller's.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "telwire/Export.h"

namespace telwire {

/// An open socket; -1 means none. The connect operations of the clients also use -2 and -3.
using SocketHandle = std::int32_t;
/// An IPv4 address in network byte order (the first octet is the first byte); 0 means none.
using IPv4Address = std::uint32_t;
/// A port number in host byte order.
using Port = std::uint16_t;

// ---------------------------------------------------------------------------------------------
// Time limits

/// How long a blocking call may wait. They are deadlines, read when a wait starts: a signal
/// that interrupts a wait resumes it against the same deadline, never a fresh one.
struct TELWIRE_API TimeLimits {
  /// A connect that has not completed by then fails (OpenTcpConnection gives -1).
  std::chrono::milliseconds connect{10'000};
  /// A single wait for data to arrive or for room to send, and a whole dialogue reply (after
  /// StartReplyDeadline); past it the call fails as on a broken connection (end of input, or a
  /// failed send), and the connection counts as dead (TimedOut).
  std::chrono::milliseconds wait{30'000};
  /// The low-speed limit of bulk transfers (EnableLowSpeedLimit): a connection on which fewer
  /// than lowSpeedBytes move in lowSpeedTime fails.
  std::chrono::milliseconds lowSpeedTime{30'000};
  std::size_t lowSpeedBytes = 1024;
  /// How long GracefulClose drains a connection marked by MarkExchangeComplete, instead of the
  /// wait limit.
  std::chrono::milliseconds drainAfterExchange{1'000};
};

/// The layer's time limits, the one place they are set.
TELWIRE_API TimeLimits& SocketTimeLimits();

// ---------------------------------------------------------------------------------------------
// Network session and stream connections

/// Starts the socket service; runs once from the layer's own start-up, before main.
TELWIRE_API void StartNetwork();
/// Stops the socket service and releases every socket still open; does nothing unless
/// StartNetwork succeeded. Runs once from the layer's own shut-down, after main.
TELWIRE_API void StopNetwork();

/// The address of a dotted-quad literal, or 0 when the text is not one. Only the first
/// length-modulo-256 characters are examined.
TELWIRE_API IPv4Address ParseDottedQuad(const std::string& host);
/// A dotted quad, else the first IPv4 address the name lookup gives; 0 when unresolved. The
/// empty text names this machine: its host name's address, else 127.0.0.1.
TELWIRE_API IPv4Address ResolveHost(const std::string& host);
/// True when the text is an IPv6 address in its text form (RFC 4291 2.2), "::1" say, without
/// brackets.
TELWIRE_API bool IsIPv6Literal(const std::string& host);
/// A connected TCP socket, or -1 (no socket, host unresolved, address 0, refused, timed out).
/// A dotted quad and the empty text connect over IPv4 alone, to ResolveHost's address. Any
/// other text is looked up for both families (an IPv6 literal such as "::1" too) and its
/// addresses are tried in the order the lookup gives them (RFC 8305): the next one starts when
/// the one before is refused or unreachable, or has not connected within 250 ms, and the first
/// to connect wins; all of them end within the one connect limit.
TELWIRE_API SocketHandle OpenTcpConnection(const std::string& host, Port port);

/// Why a connect gave -1, told from what the platform said.
enum class ConnectFailure : std::uint8_t {
  None,          ///< it connected
  HostNotFound,  ///< the name lookup failed or gave no address but 0 (an address 0 names no
                 ///< server); a connect to a peer without an address
  Refused,       ///< the peer refused (ECONNREFUSED)
  Unreachable,   ///< no route (ENETUNREACH, EHOSTUNREACH), or no socket could be made
  TimedOut,      ///< the connect limit passed
};
/// Why the calling thread's last OpenTcpConnection or OpenTcpConnectionToPeer gave -1; None
/// after one that connected. Of several addresses that failed, the most telling failure counts:
/// Refused over TimedOut over Unreachable.
TELWIRE_API ConnectFailure LastConnectFailure();
/// The IPv4 address of the peer a connected socket is connected to; 0 when there is none or
/// it is an IPv6 peer.
TELWIRE_API IPv4Address PeerAddress(SocketHandle socket);

/// The family of an address.
enum class AddressFamily : std::uint8_t { None, IPv4, IPv6 };
/// The family of the peer a connected socket is connected to (an IPv4-mapped IPv6 address
/// counts as IPv4); None when there is none.
TELWIRE_API AddressFamily PeerFamily(SocketHandle socket);
/// A connected TCP socket to the address of the peer that the connected socket is connected
/// to, of either family, on the port; -1 when it has no peer or the connect fails (within the
/// connect limit).
TELWIRE_API SocketHandle OpenTcpConnectionToPeer(SocketHandle connected, Port port);
/// The local address of a connected socket in its text form ("192.0.2.1", "::1"; an
/// IPv4-mapped address as the IPv4 address it holds); empty when it has none.
TELWIRE_API std::string LocalAddressText(SocketHandle connected);
/// A TCP socket listening on the local address of the connected socket, on a port the system
/// picks, which port gets; -1 when none can be made. For a peer that connects back (FTP's
/// active mode), on the address it already reaches.
TELWIRE_API SocketHandle ListenBeside(SocketHandle connected, Port& port);
/// Waits at most the limit for a connection to the listening socket from the address of the
/// connected socket's peer, and gives it, connected as one the layer made; a connection from
/// any other address is closed at once and the wait goes on (RFC 2577 3: only the server may
/// connect). -1 when the time passes or no connection can be taken.
TELWIRE_API SocketHandle AcceptFromPeer(SocketHandle listener, SocketHandle connected,
                                        std::chrono::milliseconds limit);
/// True when the socket is readable at this moment (data, the peer's close, or an error).
TELWIRE_API bool PollReadable(SocketHandle socket);
/// Waits at most the given time for the socket to become readable; false on time-out or error,
/// and at once on a connection that has failed (past a low-speed limit it fails there).
TELWIRE_API bool WaitReadable(SocketHandle socket, std::chrono::milliseconds limit);
/// Bytes waiting (0 or more), or -1 on an invalid socket or a readable one with nothing to read;
/// 0 on a connection that timed out, -1 on a broken one. Costs nothing for an unknown handle.
/// In the clear, while the read-ahead holds bytes, they are the count (topped up from the
/// kernel first while they are fewer than half of it).
TELWIRE_API int PendingBytes(SocketHandle socket);
/// Shuts the send side, drains and discards what the peer still sends (for one wait limit and
/// 1 MiB at most, what the read-ahead held included, so that a peer sending without end cannot
/// hold it; not at all on a failed connection), then closes the socket.
/// Silently does nothing more than the close when the socket is invalid or unconnected.
TELWIRE_API void GracefulClose(SocketHandle socket);
/// Marks the socket's exchange as complete: from now on GracefulClose drains it for at most
/// drainAfterExchange instead of the wait limit. Does nothing for a handle the layer does not
/// know.
TELWIRE_API void MarkExchangeComplete(SocketHandle socket);

/// How a connection failed. Once it has, nothing waits on it any more: receives give nothing,
/// a close does not drain, and after a timeout a send is tried once without waiting.
enum class ConnectionFailure : std::uint8_t {
  None,      ///< not failed (the peer's orderly close is no failure)
  TimedOut,  ///< nothing arrived, or no byte could be sent, within the wait limit, or the
             ///< reply deadline passed (a send that stalled loses the output for good)
  TooSlow,   ///< under the low-speed limit, too few bytes moved in time
  Broken,    ///< reset or failed, or a send failed (the output is lost for good)
};
/// How the connection failed; None for a handle the layer does not know.
TELWIRE_API ConnectionFailure HowConnectionFailed(SocketHandle socket);
/// What a connection that timed out or went too slow was waiting for, so that a message can
/// say what stalled.
enum class StalledWait : std::uint8_t {
  None,  ///< it did not fail in a wait (not failed, or broken)
  Data,  ///< for data: nothing came within the wait, or too little under the low-speed limit
  Rest,  ///< for the rest of a reply that had begun to come: its deadline passed meanwhile
  Room,  ///< for room to send: the peer stopped taking bytes, or took too few
};
/// The wait the connection's time-out ended; None for a handle the layer does not know.
TELWIRE_API StalledWait HowConnectionStalled(SocketHandle socket);
/// From now on the socket fails (TooSlow) when fewer than lowSpeedBytes move either way in
/// lowSpeedTime; replaces a reply deadline.
TELWIRE_API void EnableLowSpeedLimit(SocketHandle socket);

/// The platform's send: bytes sent (all, unless the connection failed part way), or -1.
/// Never raises SIGPIPE.
TELWIRE_API int send(SocketHandle socket, const char* data, int length, int flags);
/// The platform's recv: bytes received, 0 at the peer's close, or -1. In the clear a receive of
/// less than 64 KiB without flags is served from the socket's read-ahead, which takes what the
/// kernel has; it gets what a receive straight from the kernel would have.
TELWIRE_API int recv(SocketHandle socket, char* buffer, int length, int flags);
/// After a send on the socket failed (the peer closed or reset the connection while bytes were
/// going out): what the peer had sent before, as far as the platform still holds it, without
/// waiting, so that an answer the server gave before it closed can still be read. Bytes
/// received, 0 at the peer's orderly close, -1 when nothing more is held, over TLS (its session
/// ends with the failed send) and on a socket whose sends have not failed.
TELWIRE_API int ReceiveAfterFailedSend(SocketHandle socket, char* buffer, int length);
/// The platform's closesocket: 0, or -1 when the handle is not an open socket of this layer.
TELWIRE_API int closesocket(SocketHandle socket);

// ---------------------------------------------------------------------------------------------
// Socket text channel

enum class StreamMode : std::uint8_t { None, Closed, Input, Output };

/// One direction of a text channel over a socket, with its own 128-byte buffer. A
/// zero-initialised record is "never attached". Two records attached together share nothing.
struct TELWIRE_API SocketTextStream {
  static constexpr int kBufferSize = 128;

  SocketHandle handle = 0;
  StreamMode mode = StreamMode::None;
  int position = 0;  ///< input: next unread byte; output: bytes waiting in the buffer
  int end = 0;       ///< input: number of valid bytes in the buffer
  std::array<char, kBufferSize> buffer{};

  /// Which life of the descriptor the stream was attached to: a stream whose socket was
  /// closed (through its partner) never acts on a later socket under the same number.
  std::uint32_t generation = 0;
  /// Input: bytes still to receive before the stream acts as if the peer closed; -1 unlimited.
  std::int64_t inputLimit = -1;
  /// Input: bytes taken from the wire before the buffer's present contents.
  std::int64_t taken = 0;
  /// Input: the buffer holds only the end mark the stream stored itself (nothing came).
  bool markStored = false;
  /// Input: a received 0x1A is a plain byte, not an end mark.
  bool markIsData = false;
};

/// Binds both records to the socket, opened for input and output; discards what they buffered.
TELWIRE_API void AttachTextChannel(SocketHandle socket, SocketTextStream& input,
                                   SocketTextStream& output);
/// The next line without its line end (LF or CR LF; a lone CR is dropped; 0x1A ends the input).
/// At end of input gives the empty text. I/O error 104 on a stream not open for input.
TELWIRE_API std::string ReceiveLine(SocketTextStream& input);
/// ReceiveLine for text from a peer nobody controls: gives false, and cuts the input off so
/// that it stands at end of input, when the line takes more than maxLength bytes from the wire
/// (dropped CRs and bytes skipped after an end mark count; the LF or CR LF ending it does not).
TELWIRE_API bool ReceiveBoundedLine(SocketTextStream& input, std::size_t maxLength,
                                    std::string& line);
/// ReceiveBoundedLine under a cap on all the stream takes from the wire from the point where it
/// had taken start bytes (a count of BytesTaken), the line's end included, as a reply or a
/// body is capped: false, with the line empty and the input cut off (told to the trace as
/// LimitInput(0) is), when the line would take it past start + cap or takes more than
/// maxLength bytes by itself.
TELWIRE_API bool ReceiveCappedLine(SocketTextStream& input, std::int64_t start, std::size_t cap,
                                   std::string& line, std::size_t maxLength = SIZE_MAX);
/// True at end of input; waits for data when nothing is buffered. I/O error 104 as above.
TELWIRE_API bool InputExhausted(SocketTextStream& input);
/// Writes the text into the output buffer, sending each time the buffer fills. No I/O check.
TELWIRE_API void TransmitText(SocketTextStream& output, const std::string& text);
/// Writes the decimal text of the value.
TELWIRE_API void TransmitText(SocketTextStream& output, std::int64_t value);
/// Writes the text and CR LF and sends them. I/O error 105 on an input stream, 103 unattached.
TELWIRE_API void TransmitLine(SocketTextStream& output, const std::string& text);
/// Flushes an output stream, then closes the socket gracefully; the stream's handle becomes -1.
/// An output stream's buffer is wiped (what a failed send left may hold a password); an input
/// stream drops what it buffered and stays at end of input. Closing again has no effect. I/O
/// error 103 on a record that was never attached.
TELWIRE_API void CloseStream(SocketTextStream& stream);
/// Receives the next block into an input stream's buffer (one receive of at most 128 bytes).
TELWIRE_API void RefillInput(SocketTextStream& input);
/// Sends what an output stream buffers; on a failed send everything stays buffered.
TELWIRE_API void FlushOutput(SocketTextStream& output);
/// From now on the input stream delivers at most this many more bytes and then acts as if the
/// peer had closed the connection.
TELWIRE_API void LimitInput(SocketTextStream& input, std::int64_t bytes);
/// Bytes the input stream has taken from the wire since it was attached, line ends, dropped
/// CRs and skipped bytes included, so that a cap can count every one of them.
TELWIRE_API std::int64_t BytesTaken(const SocketTextStream& input);
/// From now on a received 0x1A is a plain byte of this input stream, not an end mark.
TELWIRE_API void TakeEndMarkAsData(SocketTextStream& input);
/// From now on every receive of the input stream's socket must end by one wait limit (or the
/// limit given) from now, in all (a reply with all its lines); replaces a low-speed limit.
TELWIRE_API void StartReplyDeadline(const SocketTextStream& input);
TELWIRE_API void StartReplyDeadline(const SocketTextStream& input, std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------------------------
// Datagram broadcast

/// The most bytes one UDP datagram over IPv4 carries: 65535 less the IP and UDP headers.
constexpr std::size_t kLargestDatagram = 65507;
/// A UDP socket bound to 0.0.0.0 and the port, with broadcasting on; -1 on failure.
TELWIRE_API SocketHandle OpenDatagramSocket(Port port);
/// Sends the text's bytes as one datagram to 255.255.255.255 on the port; bytes sent or -1
/// (errno EMSGSIZE for more than kLargestDatagram bytes).
TELWIRE_API int BroadcastDatagram(SocketHandle socket, Port port, const std::string& text);
/// Receives one datagram of at most 1024 bytes into text; empty on failure or a longer datagram.
TELWIRE_API void ReceiveDatagram(SocketHandle socket, std::string& text);
/// Receives one datagram of at most limit bytes into text (empty when it was longer, or on
/// failure); gives the datagram's real length (more than limit when it was longer), or -1.
TELWIRE_API int ReceiveDatagramUpTo(SocketHandle socket, std::string& text, std::size_t limit);

}  // namespace telwire
