#pragma once
// HTTP/1.1 transfers for programs (RFC 9110, RFC 9112): GET, HEAD, POST or any other method,
// to any port, in the clear or over TLS, the response's body handed to the caller's sink piece by
// piece exactly as it crossed, and a typed outcome. Beside FetchPage, which it does not use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/CookieJar.h"
#include "telwire/Export.h"
#include "telwire/HttpAuthentication.h"
#include "telwire/HttpProxy.h"
#include "telwire/Outcome.h"
#include "telwire/Tls.h"

namespace telwire {

/// The cap on a response's header (status line, fields, and any interim responses before it),
/// on each chunk line of a chunked body and on its trailers, line ends counted.
inline constexpr std::size_t kHttpHeaderLimit = 1024 * 1024;

/// The size past which a request's body first waits for the server's 100 (Continue), as
/// curl's does.
inline constexpr std::uint64_t kHttpContinueAbove = 1024 * 1024;
/// The default cap on a body's decoded size (HttpRequest::decodedLimit): 1 GiB.
inline constexpr std::uint64_t kDecodedBodyLimit = std::uint64_t{1} << 30;

/// Custom is any other method, named by HttpRequest::methodName (PUT, DELETE, PATCH, OPTIONS...).
enum class HttpMethod : std::uint8_t { Get, Head, Post, Custom };

/// A header field the caller adds to a request.
struct TELWIRE_API HttpField {
  std::string name;
  std::string value;
};

/// Opens a request's body from its first byte, each time the request is sent (a 307 or 308
/// redirect sends it again).
using BodyOpener = std::function<ByteSource()>;
/// A body opener for bytes in memory, which it keeps.
TELWIRE_API BodyOpener BodyFromBytes(std::string bytes);

/// One range of a representation's bytes asked for (RFC 9110 14.1.2): from first to last, both
/// counted; without last, to the end; without first, the last `last` bytes (a suffix).
struct TELWIRE_API HttpByteRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
};

/// The range of a 206's part, from its Content-Range (RFC 9110 14.4): first to last, both
/// counted, of a representation of total bytes (-1 when the server wrote "*").
struct TELWIRE_API HttpContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::int64_t total = -1;
};

struct TELWIRE_API HttpRequest {
  HttpMethod method = HttpMethod::Get;
  /// With Custom: the method's name, any token (RFC 9110 9.1), sent as it stands. PUT, DELETE,
  /// OPTIONS and TRACE are idempotent (sent again on a kept connection the server closed), any
  /// other is not; a 303 turns it into a GET.
  std::string methodName;
  /// An http or https URL (see Url.h), any port. Its user info is not sent: an Authorization
  /// field is the caller's to add.
  std::string url;
  /// Fields besides the defaults (Host, User-Agent: telwire/VERSION, Accept: */*, and from
  /// TransferPage Connection: close): one of the same name as a default replaces it, one with
  /// an empty value removes it, any other is added. Content-Length and Transfer-Encoding are
  /// the transfer's own. On a redirect to another origin, Authorization, Proxy-Authorization,
  /// Cookie and a Host of the caller's are not sent.
  std::vector<HttpField> fields;
  /// The body, exactly bodyLength bytes (sent with Content-Length): always for POST, and for
  /// any other method but HEAD when it is set.
  BodyOpener body;
  std::uint64_t bodyLength = 0;
  /// A body of more than kHttpContinueAbove bytes first sends "Expect: 100-continue" (RFC 9110
  /// 10.1.1) and waits this long for the server's 100 before it goes anyway; a final answer
  /// in its place is the response, the body never sent and the connection not kept. Zero, or
  /// an Expect field of the caller's ("Expect" with an empty value: none), asks nothing.
  std::chrono::milliseconds continueWait{1000};
  /// Follows 301, 302, 303, 307 and 308 with a Location, at most redirectLimit times: 301, 302
  /// and 303 turn a POST into a GET without its body, 307 and 308 keep the method and body.
  bool followRedirects = false;
  int redirectLimit = 10;
  /// Lets a redirect lead from https to http; refused (NoSecureConnection) otherwise.
  bool allowRedirectToPlain = false;
  TlsOptions tls;
  /// The proxies the request goes through (HttpProxy.h); none by default.
  HttpProxy proxy;
  /// The login that answers a 401 of the URL's origin once (HttpAuthentication.h): a second 401
  /// is the outcome. An Authorization field of the caller's is sent instead.
  HttpLogin login;
  /// The cookies the request sends and keeps (CookieJar.h): each request, a redirect's too,
  /// carries those of its own URL in a Cookie field (before the cookies of a Cookie field of
  /// the caller's, in the same line), and each response's Set-Cookie fields are stored. None
  /// by default; a session's jar (HttpSession::UseCookies) when this is empty.
  std::shared_ptr<CookieJar> cookies;
  /// The ranges asked for, sent as "Range: bytes=..." unless a Range field of the caller's is;
  /// none asks for the whole. A 206's parts must each lie where a range asked for begins and
  /// ends (BadReply otherwise, the body cut there); a 200 is the whole representation.
  std::vector<HttpByteRange> ranges;
  std::size_t headerLimit = kHttpHeaderLimit;
  /// The most body bytes taken (TooMuch past it); 0 for no limit.
  std::uint64_t bodyLimit = 0;
  /// Asks for a compressed body (Accept-Encoding: gzip, deflate, br, zstd, which a field of
  /// the caller's replaces) and hands the sink the body decoded as it streams: the codings
  /// of Content-Encoding undone in the reverse order of their listing, "deflate" taken
  /// zlib-wrapped or raw. A body in a coding not among those, and a 206's part (a range of
  /// the encoded bytes), go to the sink as they came, with HttpResponse::contentCoding naming
  /// the codings. Without it nothing is asked for and nothing decoded.
  bool compressed = false;
  /// With compressed: the sink gets the body as it crossed, still encoded.
  bool keepEncoded = false;
  /// The most decoded bytes of a body (TooMuch past it, as a decompression bomb); 0 for no
  /// limit. bodyLimit still caps the encoded bytes.
  std::uint64_t decodedLimit = kDecodedBodyLimit;
};

/// A response's status line and header field lines, each without its line end, as sent.
struct TELWIRE_API HttpHead {
  std::string statusLine;
  std::vector<std::string> fields;
};

struct TELWIRE_API HttpResponse {
  /// The URL that answered (without user info), after any redirects, and how many were followed.
  std::string url;
  int redirects = 0;
  /// The status line without its line end, its code and reason; 0 when none came.
  std::string statusLine;
  int status = 0;
  std::string reason;
  /// The header field lines, each without its line end, as the server sent them.
  std::vector<std::string> fields;
  /// Body bytes that crossed (the encoded ones, when the sink got them decoded).
  std::uint64_t bodyBytes = 0;
  /// With ranges asked for, a 206's parts in the order they came (one, or each part of a
  /// multipart/byteranges body, which the sink gets as it was sent); checked as they came.
  std::vector<HttpContentRange> ranges;
  /// The content codings still on the bytes the sink got, as Content-Encoding listed them
  /// ("gzip", "br, zstd"); empty when the body had none or was decoded.
  std::string contentCoding;
  /// The heads of the responses that came before this one in the same transfer, oldest
  /// first: each redirect followed and each 401 a login answered (curl's -i -L shows them).
  std::vector<HttpHead> earlier;
  /// Seconds from the transfer's start until the connection this response came on was made,
  /// until its TLS handshake was over (0 in the clear), and until this response's header had
  /// come (after any redirect or login before it); a kept connection counts as made at once.
  double connectSeconds = 0;
  double secureSeconds = 0;
  double headerSeconds = 0;
};

/// True for a method that may be sent again without changing more than sending it once
/// (RFC 9110 9.2.2): GET and HEAD, and PUT, DELETE, OPTIONS and TRACE by name; never POST.
TELWIRE_API bool IsIdempotent(HttpMethod method, std::string_view methodName = {});

/// The value of the first field of that name (case-insensitive), without the whitespace
/// around it; nullopt when there is none.
TELWIRE_API std::optional<std::string> FieldValue(const HttpResponse& response,
                                                  std::string_view name);

/// Sends the request on a connection of its own, which ends with the call (HttpSession.h keeps
/// connections between requests): the head in one write, then the body. Hands the response's
/// body to the sink as it arrives, framed by Content-Length, by the chunked coding (RFC 9112
/// 7.1; its trailers read and dropped) or by the server's close; none after HEAD or for 1xx,
/// 204 and 304 (interim 1xx responses are skipped). A server that answers before it has taken
/// the whole request and closes (refusing a body, say) has its answer read and reported, in
/// the clear, even when the send failed at its close. Ok for a whole 1xx, 2xx or 3xx response,
/// RefusedByServer for 4xx and 5xx (its body still goes to the sink), with the status line and
/// code. Failures: BadInput (URL or fields), a connect's kind, NoSecureConnection (a refused
/// certificate, or a redirect from https to http), HandshakeFailed, TimedOut (also for a
/// handshake), TooSlow, BrokeOff (a body cut short of its framing, over
/// TLS also a close without close_notify), TooMuch (a cap, or more redirects than the limit),
/// BadReply (no status line, as from an HTTP/0.9 server, or broken framing), LocalFile (the sink or
/// the body's source), BadEncoding (with compressed: a coding broken or cut short). An empty
/// sink drops the body.
TELWIRE_API Outcome TransferPage(const HttpRequest& request, HttpResponse& response,
                                 const ByteSink& body);

}  // namespace telwire
