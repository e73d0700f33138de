#pragma once
// The engine of the face's HTTP transfers, which its sessions and TransferPage share: a
// connection to an origin, and one request with its response on such a connection. Not
// installed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/ProxyRoute.h"
#include "telwire/HttpTransfer.h"
#include "telwire/Url.h"

namespace telwire {

/// What requests must have in common to share a connection: the origin (RFC 6454 4: scheme,
/// host, port), the trust a secure connection is verified under, and the proxy it goes
/// through.
struct HttpOrigin {
  std::string scheme;
  std::string host;
  Port port = 0;
  std::string caFile;
  ProxyRoute proxy;
  std::string clientIdentity;  // the client certificate, key and pinned server keys
  bool operator==(const HttpOrigin&) const = default;
};

HttpOrigin OriginOf(const Url& url, const TlsOptions& tls);

/// What one request of a transfer sends; each redirect changes it.
struct HttpPlan {
  Url url;
  HttpMethod method = HttpMethod::Get;
  std::string methodName;  // with Custom, the caller's
  bool sendsBody = false;
  bool leftOrigin = false;      // a redirect led to another origin
  bool droppedContent = false;  // a redirect turned a POST into a GET
  bool asksClose = false;       // the request asks the server to close after its response
  ProxyRoute proxy;             // the proxy this request goes through
  std::string authorization;    // the login's answer to the origin's challenge, if any
  bool answeredChallenge = false;
  std::string cookies;  // the jar's cookies for this request's URL
  /// The request's lines as the caller wrote them, sent in place of the engine's when not
  /// empty (the demonstration client's HTTP/1.0 request).
  std::vector<std::string> ownLines;
  /// The answer is read as an HTTP/1.0 client reads it (RFC 1945): the first line is the
  /// status line whatever it holds (status 0 when it is none; an empty one ends the head, as
  /// does a line of CRs alone), no answer is interim, a line cut by the close is kept, and the
  /// body ends after a Content-Length that is digits only and agrees with any other, else at
  /// the close (no transfer coding is read).
  bool readsAsHttp10 = false;
};

/// The method's name as the request line sends it: custom for HttpMethod::Custom.
std::string_view MethodName(HttpMethod method, std::string_view custom);

/// BadInput when a custom method's name is not a token (RFC 9110 9.1).
Outcome CheckMethod(const HttpRequest& request);

/// BadInput when a field of the caller's cannot be sent as it is.
Outcome CheckFields(const std::vector<HttpField>& fields);

class ResponseReader;

/// A connection to an origin, with the buffer its responses are read through; closed with it.
class HttpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  /// Connects to the origin, or to its proxy (through a tunnel for https), over TLS for https
  /// (offering the resumption's session); null, with the outcome saying why, when it cannot.
  static std::unique_ptr<HttpConnection> Open(const HttpOrigin& origin, const TlsOptions& tls,
                                              const HttpProxy& proxy,
                                              const TlsResumption& resumption, Outcome& outcome);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  SocketHandle socket() const { return socket_; }
  const HttpOrigin& origin() const { return origin_; }
  bool secure() const { return origin_.scheme == "https"; }
  ResponseReader& reader() { return *reader_; }
  /// True when, while it sat idle, the server closed it or sent bytes nobody asked for.
  bool EndedWhileIdle() const;

  /// The responses it has carried whole, and since when it has been idle.
  int exchanges = 0;
  Clock::time_point idleSince{};
  /// When its connect was over, and its TLS handshake (the origin's, through any proxy).
  Clock::time_point connected{}, secured{};
  /// Its TLS session has been kept for resumption.
  bool ticketKept = false;
  /// It is closed with GracefulClose (RFC 9293 3.6: the send side shut, what the server still
  /// sends drained) rather than at once.
  bool closesGracefully = false;

 private:
  HttpConnection(SocketHandle socket, HttpOrigin origin);
  SocketHandle socket_;
  HttpOrigin origin_;
  std::unique_ptr<ResponseReader> reader_;
};

/// One request and its response on a connection.
class HttpExchange {
 public:
  HttpExchange(const HttpPlan& plan, const HttpRequest& request, HttpResponse& response,
               HttpConnection& connection);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  /// Sends the request and reads the response's header.
  Outcome Begin();
  /// Reads the body to the sink by the response's framing, decoded when the request asks for
  /// it; the outcome of the status.
  Outcome Finish(const ByteSink& sink);
  /// Reads and drops a body (a redirect's) of at most limit bytes, so that the connection may
  /// carry the next request; false when it is longer or does not come whole.
  bool Discard(std::uint64_t limit);
  /// True when the connection ended before any byte of the answer came: neither the server nor
  /// the client can tell whether the request was acted on.
  bool NothingCame() const { return endedBeforeAnswer_; }
  /// True when the response came whole, framed by its length or chunks, and neither side asked
  /// for the connection to close (RFC 9112 9.3): the connection may carry another request.
  bool LeavesConnectionReusable() const;
  /// True when the response came whole.
  bool CameWhole() const { return whole_; }
  /// The body's length by the response's framing, known once Finish has begun handing the body
  /// to the sink; none while it is unknown or the body ends at the close.
  std::optional<std::uint64_t> BodyLength() const { return bodyLength_; }

 private:
  Outcome SendRequest();
  bool SendBytes(const char* data, std::size_t count);
  Outcome SendBody();
  Outcome ReadHead(bool untilInterim = false);
  Outcome AwaitContinue(bool& sendBody);
  Outcome ReadLineOf(std::string_view what, std::string& line, std::size_t& budget);
  bool KeepsCutLine(const Outcome& ended) const;
  bool EndsHead(const std::string& line) const;
  Outcome Failed(Outcome outcome) const;
  static Outcome Failed(OutcomeKind kind, std::string message, std::string reply = {},
                        int code = 0) {
    return telwire::Failed(kind, std::move(message), std::move(reply), code);
  }
  Outcome TooMuch() const;
  Outcome StatusOutcome() const;
  Outcome PassBytes(std::uint64_t count, const ByteSink& sink, std::string_view what);
  Outcome ReadBody(const ByteSink& sink);
  Outcome FinishAsSent(const ByteSink& sink);
  Outcome FinishDecoded(const std::vector<std::string>& codings, const ByteSink& sink);
  Outcome ReadToClose(const ByteSink& sink);
  Outcome ReadChunked(const ByteSink& sink);
  bool ServerKeepsConnection() const;

  const HttpPlan& plan_;
  const HttpRequest& request_;
  HttpResponse& response_;
  HttpConnection& connection_;
  ResponseReader& reader_;
  bool sendFailed_ = false;
  bool endedBeforeAnswer_ = false;
  bool framed_ = false;  // the body's end is known without the close
  bool whole_ = false;   // the response came whole
  // A final answer came in place of the 100 (Continue): the body was never sent.
  bool bodyWithheld_ = false;
  std::optional<std::uint64_t> bodyLength_;
};

}  // namespace telwire
