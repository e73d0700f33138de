#include "http/HttpExchange.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "http/ByteRanges.h"
#include "http/ContentDecoding.h"
#include "http/HttpText.h"
#include "telwire/TraceNote.h"
#include "telwire/Version.h"
#include "telwire/telwire.h"

namespace telwire {

// Body bytes are received in pieces this large: a receive this size bypasses the text
// channel's small buffer, and a TLS record (16 KiB) fits several times.
constexpr std::size_t kPieceSize = 64 * 1024;
// POST bodies are read from their source and sent in pieces this large.
constexpr std::size_t kSendPiece = 256 * 1024;

// How a receive ended.
enum class Received { Bytes, End, Failed };

// The response's bytes as they come, in large receives: lines for the header, the chunk lines
// and the trailers, and runs of bytes for the body.
class ResponseReader {
 public:
  ResponseReader(SocketHandle socket, bool secure)
      : socket_(socket), secure_(secure), buffer_(new char[kPieceSize]) {}

  std::size_t Buffered() const { return end_ - position_; }

  // From now on only what the server sent before the request's send failed is read.
  void ReadWhatCameBeforeTheFailure() { afterFailedSend_ = true; }
  // Bytes received since the last call, buffered ones included.
  std::uint64_t TakeCount() { return std::exchange(taken_, 0); }

  // Receives more when nothing is buffered. Over TLS only close_notify ends the data (RFC
  // 9112 9.8): a close without it is a failure, never an end.
  Received Fill() {
    if (Buffered() > 0) return Received::Bytes;
    position_ = end_ = 0;
    const int n = afterFailedSend_
                      ? ReceiveAfterFailedSend(socket_, buffer_.get(), static_cast<int>(kPieceSize))
                      : recv(socket_, buffer_.get(), static_cast<int>(kPieceSize), 0);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      taken_ += static_cast<std::uint64_t>(n);
      return Received::Bytes;
    }
    if (n == 0 && (!secure_ || TlsClosedCleanly(socket_))) return Received::End;
    return Received::Failed;
  }

  // The next line without its LF or CR LF, taking at most budget bytes (which it lowers).
  enum class Line { Whole, Cut, Failed, TooLong };
  Line ReadLine(std::string& line, std::size_t& budget) {
    line.clear();
    for (;;) {
      const Received got = Fill();
      if (got == Received::End) return Line::Cut;
      if (got == Received::Failed) return Line::Failed;
      const char* start = buffer_.get() + position_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', Buffered()));
      const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : Buffered();
      if (take > budget) return Line::TooLong;
      budget -= take;
      line.append(start, lf ? take - 1 : take);
      position_ += take;
      if (lf) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Line::Whole;
      }
    }
  }

  // Hands the sink at most count buffered bytes (receiving when none are); the number handed,
  // 0 at the end of the data, or -1 when the receive failed or the sink stopped (stopped).
  std::int64_t Pass(std::uint64_t count, const ByteSink& sink, bool& stopped) {
    const Received got = Fill();
    if (got == Received::End) return 0;
    if (got == Received::Failed) return -1;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, Buffered()));
    if (!sink(std::string_view(buffer_.get() + position_, take))) {
      stopped = true;
      return -1;
    }
    position_ += take;
    return static_cast<std::int64_t>(take);
  }

 private:
  SocketHandle socket_;
  bool secure_;
  bool afterFailedSend_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t position_ = 0, end_ = 0;
  std::uint64_t taken_ = 0;
};

namespace {

// RFC 9110 5.6.2: a field name is a token.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool alnum = IsLetterOrDigit(c);
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// The response's header as it bears on the body.
struct Head {
  bool chunked = false;
  std::optional<std::uint64_t> length;  // none: the body ends at the close
};

// RFC 9112 4: HTTP-version SP status-code SP [reason-phrase]. An answer without it is the
// HTTP/0.9 form, whose body nothing frames.
bool ReadStatusLine(const std::string& line, HttpResponse& response) {
  if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || line[5] != '1' || line[6] != '.' ||
      line[7] < '0' || line[7] > '9' || line[8] != ' ')
    return false;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100 || (line.size() > 12 && line[12] != ' ')) return false;
  response.statusLine = line;
  response.status = status;
  response.reason = line.size() > 13 ? line.substr(13) : "";
  return true;
}

// What is wrong with a response's framing, in a sentence; empty when nothing is.
using FramingFault = std::string;

// RFC 9110 8.6: Content-Length is digits; a list of the same value counts as one, any two
// values that differ make the framing unknowable (RFC 9112 6.3, item 5).
FramingFault AddLength(std::string_view value, std::optional<std::uint64_t>& length) {
  const std::string_view whole = value;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view part = WithoutSpaces(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const bool digits = !part.empty() && part.size() <= 18 &&
                        part.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits)
      return "The Content-Length field is not a number: " +
             std::string(whole.substr(0, std::min<std::size_t>(whole.size(), 80)));
    std::uint64_t number = 0;
    for (const char c : part) number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (length && *length != number) return "The response's Content-Length fields disagree";
    length = number;
  }
  return {};
}

// RFC 9112 6.1 and 6.3: the last transfer coding chunked frames the body; any other coding
// leaves it to the close. Transfer-Encoding overrides Content-Length.
FramingFault FramingOf(const HttpResponse& response, Head& head) {
  std::string lastCoding;
  bool encoded = false;
  for (const std::string& line : response.fields) {
    std::string_view name, value;
    if (!FieldParts(line, name, value)) continue;
    if (EqualNoCase(name, "Transfer-Encoding")) {
      encoded = true;
      const std::size_t comma = value.rfind(',');
      lastCoding = WithoutSpaces(comma == std::string_view::npos ? value : value.substr(comma + 1));
    } else if (EqualNoCase(name, "Content-Length")) {
      if (FramingFault fault = AddLength(value, head.length); !fault.empty()) return fault;
    }
  }
  if (encoded) {
    head.length.reset();
    head.chunked = EqualNoCase(lastCoding, "chunked");
  }
  return {};
}

// RFC 9112 6.3, item 1: no body after HEAD, nor for 1xx, 204 and 304.
bool HasNoBody(HttpMethod method, int status) {
  return method == HttpMethod::Head || status < 200 || status == 204 || status == 304;
}

// An answer read as HTTP/1.0 whose first line is no status line has a body all the same.
bool HasNoBody(const HttpPlan& plan, int status) {
  return !(plan.readsAsHttp10 && status == 0) && HasNoBody(plan.method, status);
}

// RFC 1945 7.2.2: an HTTP/1.0 client knows no transfer coding; a Content-Length that is not
// digits only, or disagrees with another, is not trusted and the body ends at the close.
void Http10FramingOf(const HttpResponse& response, Head& head) {
  for (const std::string& line : response.fields) {
    std::string_view name, value;
    if (!FieldParts(line, name, value) || !EqualNoCase(name, "Content-Length")) continue;
    if (value.empty() || !AddLength(value, head.length).empty()) {
      head.length.reset();
      return;
    }
  }
}

// Whether a Connection field's list holds the option (RFC 9110 7.6.1).
bool ListsOption(std::string_view list, std::string_view option) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (EqualNoCase(WithoutSpaces(list.substr(0, comma)), option)) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

bool IsSecureScheme(const Url& url) { return url.scheme == "https"; }

Port PortOf(const Url& url) {
  return url.port.value_or(
      UsualPort(Service::Http, IsSecureScheme(url) ? Security::Implicit : Security::Plain));
}

// RFC 9110 7.2: the Host field names the port unless it is the scheme's usual one.
std::string HostField(const Url& url) {
  const Port usual =
      UsualPort(Service::Http, IsSecureScheme(url) ? Security::Implicit : Security::Plain);
  std::string host = HostInUrlForm(url);
  if (url.port && *url.port != usual) host += ":" + std::to_string(*url.port);
  return host;
}

// RFC 9112 3.2.1: the origin form of the request target.
std::string RequestTarget(const Url& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.hasQuery) target += "?" + url.query;
  return target;
}

// RFC 9112 3.2.2: a request to a proxy names the whole URL, without its user info or fragment.
std::string AbsoluteTarget(Url url) {
  url.hasUserInfo = url.hasPassword = false;
  url.hasFragment = false;
  url.path = RequestTarget(url);
  url.hasQuery = false;
  return UrlText(url);
}

// A request in the clear through a proxy goes to the proxy itself.
bool ToProxy(const HttpPlan& plan) { return !plan.proxy.empty() && !IsSecureScheme(plan.url); }

// Fields that hold for the origin they were given for alone: credentials, and a Host of the
// caller's, which would send the request to the other origin under the first one's name.
bool BelongsToOrigin(std::string_view name) {
  return EqualNoCase(name, "Authorization") || EqualNoCase(name, "Proxy-Authorization") ||
         EqualNoCase(name, "Cookie") || EqualNoCase(name, "Host");
}

// RFC 9110 15.4: the fields that describe a request's content, which go with its body.
bool DescribesContent(std::string_view name) {
  for (const std::string_view content : {"Content-Type", "Content-Encoding", "Content-Language",
                                         "Content-Location", "Digest", "Last-Modified"})
    if (EqualNoCase(name, content)) return true;
  return false;
}

// The request line and header lines, defaults first, as the caller's fields change them.
// A large body waits for the server's 100 first, unless the caller set Expect (or removed it).
bool AsksToContinue(const HttpPlan& plan, const HttpRequest& request) {
  const auto named = [](const HttpField& f) { return EqualNoCase(f.name, "Expect"); };
  return plan.sendsBody && request.bodyLength > kHttpContinueAbove &&
         request.continueWait.count() > 0 &&
         std::none_of(request.fields.begin(), request.fields.end(), named);
}

std::vector<std::string> RequestLines(const HttpPlan& plan, const HttpRequest& request) {
  // HTTP/1.1 keeps the connection unless a side asks to close it (RFC 9112 9.3).
  std::vector<HttpField> fields = {
      {"Host", HostField(plan.url)},
      {"User-Agent", "telwire/" TELWIRE_VERSION},
      {"Accept", "*/*"},
      {"Accept-Encoding", request.compressed ? std::string(kAcceptedCodings) : ""},
      {"Connection", plan.asksClose ? "close" : ""}};
  const std::size_t defaults = fields.size();
  for (const HttpField& field : request.fields) {
    if ((plan.leftOrigin && BelongsToOrigin(field.name)) ||
        (plan.droppedContent && DescribesContent(field.name)) ||
        (!request.ranges.empty() && EqualNoCase(field.name, "Range")))
      continue;
    const auto same =
        std::find_if(fields.begin(), fields.begin() + defaults,
                     [&](const HttpField& f) { return EqualNoCase(f.name, field.name); });
    if (same != fields.begin() + defaults) {
      *same = field;
    } else if (!field.value.empty()) {
      fields.push_back(field);
    }
  }
  // RFC 6265 5.4: one Cookie line, the jar's cookies before the caller's.
  if (!plan.cookies.empty()) {
    const auto cookie = std::find_if(fields.begin(), fields.end(), [](const HttpField& f) {
      return EqualNoCase(f.name, "Cookie");
    });
    if (cookie == fields.end()) {
      fields.push_back({"Cookie", plan.cookies});
    } else {
      cookie->value = plan.cookies + "; " + cookie->value;
    }
  }
  const auto own = [&](const HttpField& f) { return EqualNoCase(f.name, "Authorization"); };
  if (!plan.authorization.empty() && !plan.leftOrigin &&
      std::none_of(request.fields.begin(), request.fields.end(), own))
    fields.push_back({"Authorization", plan.authorization});
  // The proxy's credentials, unless the caller gave a field of that name.
  const auto named = [&](const HttpField& f) { return EqualNoCase(f.name, "Proxy-Authorization"); };
  if (ToProxy(plan) && plan.proxy.authenticates &&
      std::none_of(request.fields.begin(), request.fields.end(), named))
    fields.push_back({"Proxy-Authorization", ProxyCredentials(request.proxy)});
  if (!request.ranges.empty()) fields.push_back({"Range", RangeFieldValue(request.ranges)});
  if (AsksToContinue(plan, request)) fields.push_back({"Expect", "100-continue"});
  std::vector<std::string> lines;
  lines.push_back(std::string(MethodName(plan.method, plan.methodName)) + " " +
                  (ToProxy(plan) ? AbsoluteTarget(plan.url) : RequestTarget(plan.url)) +
                  " HTTP/1.1");
  for (const HttpField& field : fields)
    if (!field.value.empty()) lines.push_back(field.name + ": " + field.value);
  if (plan.sendsBody) lines.push_back("Content-Length: " + std::to_string(request.bodyLength));
  return lines;
}

}  // namespace

std::string_view MethodName(HttpMethod method, std::string_view custom) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Custom: return custom;
  }
  return "GET";
}

Outcome CheckMethod(const HttpRequest& request) {
  if (request.method == HttpMethod::Custom && !IsToken(request.methodName))
    return Failed(OutcomeKind::BadInput,
                  "The method \"" + request.methodName + "\" is not a token");
  return Succeeded();
}

Outcome CheckFields(const std::vector<HttpField>& fields) {
  for (const HttpField& field : fields) {
    if (!IsToken(field.name))
      return Failed(OutcomeKind::BadInput, "The field name \"" + field.name + "\" is not a token");
    if (HoldsLineBreak(field.value))
      return Failed(OutcomeKind::BadInput,
                    "The value of the field " + field.name + " holds a line break or a NUL");
    // The body's framing is the transfer's: a length of the caller's own would let the
    // request say one length and send another (RFC 9112 6.3).
    if (EqualNoCase(field.name, "Content-Length") || EqualNoCase(field.name, "Transfer-Encoding"))
      return Failed(OutcomeKind::BadInput,
                    "The field " + field.name + " is set by the transfer from the body's length");
  }
  return Succeeded();
}

HttpOrigin OriginOf(const Url& url, const TlsOptions& tls) {
  HttpOrigin origin{url.scheme, url.host, PortOf(url), {}, {}, {}};
  if (IsSecureScheme(url)) {
    origin.caFile = tls.caFile;
    origin.clientIdentity = tls.certFile + '\n' + tls.keyFile + '\n' + tls.pinnedKeys;
  }
  return origin;
}

std::optional<std::string> FieldValue(const HttpResponse& response, std::string_view name) {
  for (const std::string& line : response.fields) {
    std::string_view field, value;
    if (FieldParts(line, field, value) && EqualNoCase(field, name)) return std::string(value);
  }
  return std::nullopt;
}

// --- the connection --------------------------------------------------------------------------

HttpConnection::HttpConnection(SocketHandle socket, HttpOrigin origin)
    : socket_(socket),
      origin_(std::move(origin)),
      reader_(std::make_unique<ResponseReader>(socket, origin_.scheme == "https")) {}

// The response is read whole or given up on before the close, so nothing of the server's needs
// draining.
HttpConnection::~HttpConnection() {
  if (closesGracefully) {
    GracefulClose(socket_);
  } else {
    closesocket(socket_);
  }
}

std::unique_ptr<HttpConnection> HttpConnection::Open(const HttpOrigin& origin,
                                                     const TlsOptions& tls, const HttpProxy& proxy,
                                                     const TlsResumption& resumption,
                                                     Outcome& outcome) {
  const bool secure = origin.scheme == "https";
  const bool proxied = !origin.proxy.empty();
  const ServerAddress address{origin.host, origin.port,
                              secure ? Security::Implicit : Security::Plain};
  const ServerAddress first =
      proxied ? ServerAddress{origin.proxy.host, origin.proxy.port, Security::Plain} : address;
  const SocketHandle socket = OpenTcpConnection(first.host, first.port);
  if (socket == -1) {
    outcome = ConnectOutcome(first);
    if (proxied) outcome.message = "The proxy: " + outcome.message;
    return nullptr;
  }
  std::unique_ptr<HttpConnection> connection(new HttpConnection(socket, origin));
  connection->connected = Clock::now();
  const bool proxyOverTls = proxied && origin.proxy.secure;
  if (proxyOverTls && !StartTls(socket, origin.proxy.host, ProxyTlsOptions(origin.proxy))) {
    outcome = TlsOutcome(socket);
    outcome.message = "The proxy: " + outcome.message;
    return nullptr;
  }
  if (proxied && secure) {
    outcome = OpenTunnel(socket, origin.host, origin.port, proxy, origin.proxy.authenticates);
    if (!outcome) return nullptr;
  }
  // Through a TLS proxy the origin's session is carried inside the proxy's.
  if (secure && !(proxyOverTls ? StartTlsWithin(socket, address.host, tls, resumption)
                               : StartTls(socket, address.host, tls, resumption))) {
    outcome = TlsOutcome(socket);
    return nullptr;
  }
  connection->secured = Clock::now();
  outcome = Succeeded();
  return connection;
}

bool HttpConnection::EndedWhileIdle() const {
  // Readable while idle: the server's close, a reset, or bytes of its own. Over TLS a record
  // that carries no data (a late session ticket) is taken and leaves nothing to read.
  return PollReadable(socket_) && PendingBytes(socket_) != 0;
}

// --- the exchange ----------------------------------------------------------------------------

HttpExchange::HttpExchange(const HttpPlan& plan, const HttpRequest& request, HttpResponse& response,
                           HttpConnection& connection)
    : plan_(plan),
      request_(request),
      response_(response),
      connection_(connection),
      reader_(connection.reader()) {
  reader_.TakeCount();
}

HttpExchange::~HttpExchange() = default;

Outcome HttpExchange::Begin() {
  const Outcome sent = SendRequest();
  if (sent) return bodyWithheld_ ? Succeeded() : ReadHead();
  // A server may answer before it has read the whole request (a refusal of its head, a body
  // too large) and close: its answer is the outcome, when it came before the close.
  if (sent.kind == OutcomeKind::LocalFile || !sendFailed_) return sent;
  reader_.ReadWhatCameBeforeTheFailure();
  const Outcome answered = ReadHead();
  if (answered) return answered;
  endedBeforeAnswer_ = reader_.TakeCount() == 0;
  return sent;
}

// The head goes out in one write (over TLS one record while it is small), each of its lines
// told to the trace: a server that answers as soon as it has read the request line and closes
// finds nothing more of the head on its way, and the request costs one segment.
Outcome HttpExchange::SendRequest() {
  const SocketHandle socket = connection_.socket();
  // One wait limit for the head to go out and the response's header to come, from now: a
  // connection kept from an earlier request still has that request's limits.
  SocketTextStream input, output;
  AttachTextChannel(socket, input, output);
  StartReplyDeadline(input);
  TraceNoteOf(TraceNote::HttpRequest, socket, plan_.readsAsHttp10 ? "HTTP/1.0" : "HTTP/1.1");
  std::string head;
  const std::vector<std::string> lines =
      plan_.ownLines.empty() ? RequestLines(plan_, request_) : plan_.ownLines;
  for (const std::string& line : lines) {
    Trace(TraceKind::Sent, socket, line);
    head += line;
    head += "\r\n";
  }
  Trace(TraceKind::Sent, socket, "");
  head += "\r\n";
  if (!SendBytes(head.data(), head.size())) return EndedOutcome(socket, "sending the request");
  if (plan_.sendsBody) {
    bool sendBody = true;
    if (AsksToContinue(plan_, request_)) {
      if (const Outcome waited = AwaitContinue(sendBody); !waited) return waited;
      if (!sendBody) return Succeeded();
    }
    EnableLowSpeedLimit(socket);
    if (const Outcome sent = SendBody(); !sent) return sent;
    // The whole header must come within one wait limit of the body's end.
    StartReplyDeadline(input);
  }
  return Succeeded();
}

bool HttpExchange::SendBytes(const char* data, std::size_t count) {
  if (send(connection_.socket(), data, static_cast<int>(count), 0) == static_cast<int>(count))
    return true;
  sendFailed_ = true;
  return false;
}

Outcome HttpExchange::SendBody() {
  const ByteSource source = request_.body ? request_.body() : ByteSource();
  std::unique_ptr<char[]> piece(new char[kSendPiece]);
  for (std::uint64_t sent = 0; sent < request_.bodyLength;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kSendPiece, request_.bodyLength - sent));
    const std::ptrdiff_t n = source ? source(piece.get(), want) : 0;
    if (n < 0) return Failed(OutcomeKind::LocalFile, "The request's body could not be read");
    if (n == 0)
      return Failed(OutcomeKind::LocalFile, "The request's body ended after " +
                                                std::to_string(sent) + " of " +
                                                std::to_string(request_.bodyLength) + " bytes");
    const std::size_t count = std::min(static_cast<std::size_t>(n), want);
    if (!SendBytes(piece.get(), count))
      return EndedOutcome(connection_.socket(), "sending the request's body");
    sent += count;
  }
  return Succeeded();
}

// RFC 9110 10.1.1: the body goes once the server's 100 came, or when none came within the
// wait; a final answer in its place is the response, and the body is not sent.
Outcome HttpExchange::AwaitContinue(bool& sendBody) {
  for (;;) {
    if (reader_.Buffered() == 0 && !WaitReadable(connection_.socket(), request_.continueWait))
      return Succeeded();
    if (const Outcome head = ReadHead(true); !head) return head;
    if (response_.status == 100) return Succeeded();
    if (response_.status >= 200 || response_.status == 101) {
      sendBody = false;
      bodyWithheld_ = true;
      return Succeeded();
    }
  }
}

Outcome HttpExchange::ReadHead(bool untilInterim) {
  std::size_t budget = request_.headerLimit;
  std::string line;
  for (;;) {
    response_.fields.clear();
    if (const Outcome status = ReadLineOf("the status line", line, budget); !status) {
      if (KeepsCutLine(status)) response_.statusLine = line;
      // A kept connection the server closed as the request went out: nothing was answered.
      endedBeforeAnswer_ = reader_.TakeCount() == 0 && (status.kind == OutcomeKind::BrokeOff) &&
                           HowConnectionFailed(connection_.socket()) != ConnectionFailure::TimedOut;
      return status;
    }
    if (!ReadStatusLine(line, response_)) {
      if (!plan_.readsAsHttp10)
        return Failed(OutcomeKind::BadReply,
                      "The server's answer has no HTTP/1.x status line (an HTTP/0.9 answer?)");
      response_.statusLine = line;
      response_.status = 0;
      // An empty first line is an empty header: the body follows at once.
      if (EndsHead(line)) return Succeeded();
    }
    for (;;) {
      if (const Outcome field = ReadLineOf("the response's header", line, budget); !field) {
        if (KeepsCutLine(field) && !line.empty()) response_.fields.push_back(line);
        return field;
      }
      if (EndsHead(line)) break;
      response_.fields.push_back(line);
    }
    // RFC 9110 15.2: interim responses come before the final one; 101 would end HTTP here.
    // RFC 1945 knows no interim answer: an HTTP/1.0 client takes the first as the answer.
    if (plan_.readsAsHttp10 || response_.status >= 200 || response_.status == 101)
      return Succeeded();
    TraceNoteOf(TraceNote::HttpInterim, connection_.socket(), {}, response_.status);
    if (untilInterim) return Succeeded();
  }
}

// The next line of the header, the chunk lines or the trailers; the trace is told of it as of
// a line of the text channel.
Outcome HttpExchange::ReadLineOf(std::string_view what, std::string& line, std::size_t& budget) {
  switch (reader_.ReadLine(line, budget)) {
    case ResponseReader::Line::Whole:
      Trace(TraceKind::Received, connection_.socket(), line);
      return Succeeded();
    case ResponseReader::Line::TooLong:
      return Failed(OutcomeKind::TooMuch, "The server sent more than " +
                                              std::to_string(request_.headerLimit) + " bytes of " +
                                              std::string(what));
    case ResponseReader::Line::Cut:
      return Failed(OutcomeKind::BrokeOff,
                    "The server closed the connection within " + std::string(what),
                    response_.statusLine, response_.status);
    case ResponseReader::Line::Failed: break;
  }
  return Failed(EndedOutcome(connection_.socket(), "reading " + std::string(what)));
}

// The empty line that ends a head. Read as HTTP/1.0, a line of CRs alone is one too: a CR that
// does not stand before LF is no part of a line, as the text channel reads lines.
bool HttpExchange::EndsHead(const std::string& line) const {
  return plan_.readsAsHttp10 ? line.find_first_not_of('\r') == std::string::npos : line.empty();
}

// An HTTP/1.0 client keeps a line the close (or a broken connection) cut, as a line; never the
// one that crossed the cap.
bool HttpExchange::KeepsCutLine(const Outcome& ended) const {
  return plan_.readsAsHttp10 && ended.kind != OutcomeKind::TooMuch;
}

Outcome HttpExchange::Failed(Outcome outcome) const {
  outcome.serverReply = response_.statusLine;
  outcome.replyCode = response_.status;
  return outcome;
}

Outcome HttpExchange::TooMuch() const {
  return Failed(
      OutcomeKind::TooMuch,
      "The body is longer than the limit of " + std::to_string(request_.bodyLimit) + " bytes",
      response_.statusLine, response_.status);
}

Outcome HttpExchange::StatusOutcome() const {
  if (response_.status >= 400)
    return Failed(OutcomeKind::RefusedByServer,
                  std::string(ToProxy(plan_) && MadeByProxy(response_.status, response_.fields)
                                  ? "The proxy answered "
                                  : "The server answered ") +
                      std::to_string(response_.status) +
                      (response_.reason.empty() ? "" : " " + response_.reason),
                  response_.statusLine, response_.status);
  return Succeeded(response_.statusLine, response_.status);
}

Outcome HttpExchange::Finish(const ByteSink& sink) {
  if (!request_.compressed || HasNoBody(plan_.method, response_.status)) return FinishAsSent(sink);
  const std::vector<std::string> codings = ContentCodings(response_.fields);
  if (codings.empty()) return FinishAsSent(sink);
  // A 206's part is a range of the encoded bytes, which decode only from the first, and a
  // coding not known here cannot be undone: both go as they came, their codings named.
  if (request_.keepEncoded || response_.status == 206 ||
      !std::all_of(codings.begin(), codings.end(), CanDecode)) {
    response_.contentCoding = CodingList(codings);
    return FinishAsSent(sink);
  }
  return FinishDecoded(codings, sink);
}

Outcome HttpExchange::FinishDecoded(const std::vector<std::string>& codings, const ByteSink& sink) {
  ContentDecoder decoder(codings, request_.decodedLimit, sink);
  const Outcome body =
      FinishAsSent([&decoder](std::string_view encoded) { return decoder.Take(encoded); });
  // The decoder's own fault stopped the body as a sink stops it: the fault is the outcome.
  if (decoder.fault() != ContentDecoder::Fault::None) return Failed(decoder.FaultOutcome());
  if (!body && body.kind != OutcomeKind::RefusedByServer) return body;
  if (!decoder.End()) return Failed(decoder.FaultOutcome());
  return body;
}

Outcome HttpExchange::FinishAsSent(const ByteSink& sink) {
  const Outcome body = ReadBody(sink);
  whole_ = body.ok();
  return body ? StatusOutcome() : body;
}

Outcome HttpExchange::ReadBody(const ByteSink& sink) {
  if (HasNoBody(plan_, response_.status)) {
    framed_ = response_.status != 101;
    bodyLength_ = 0;
    TraceNoteOf(TraceNote::HttpBody, connection_.socket(), "none");
    return Succeeded();
  }
  Head head;
  if (plan_.readsAsHttp10) {
    Http10FramingOf(response_, head);
  } else if (FramingFault fault = FramingOf(response_, head); !fault.empty()) {
    return Failed(OutcomeKind::BadReply, std::move(fault), response_.statusLine, response_.status);
  }
  bodyLength_ = head.length;
  if (head.length && request_.bodyLimit != 0 && *head.length > request_.bodyLimit) return TooMuch();
  framed_ = head.chunked || head.length.has_value();
  TraceNoteOf(TraceNote::HttpBody, connection_.socket(),
              head.chunked  ? "chunked"
              : head.length ? "length"
                            : "close",
              static_cast<std::int64_t>(head.length.value_or(0)));
  // The body is a bulk transfer: bounded by the low-speed limit.
  EnableLowSpeedLimit(connection_.socket());
  if (head.chunked) return ReadChunked(sink);
  if (head.length)
    return PassBytes(*head.length, sink, "the body of " + std::to_string(*head.length) + " bytes");
  return ReadToClose(sink);
}

bool HttpExchange::Discard(std::uint64_t limit) {
  if (HasNoBody(plan_.method, response_.status)) {
    FinishAsSent({});
    return whole_;
  }
  Head head;
  if (!FramingOf(response_, head).empty() || !(head.chunked || head.length)) return false;
  if (head.length && *head.length > limit) return false;
  std::uint64_t dropped = 0;
  const Outcome read = FinishAsSent([&dropped, limit](std::string_view bytes) {
    dropped += bytes.size();
    return dropped <= limit;
  });
  return whole_ && (read.ok() || read.kind == OutcomeKind::RefusedByServer);
}

// RFC 9112 9.3 and 9.6: HTTP/1.1 keeps the connection unless the server says "close"; an
// HTTP/1.0 server keeps it only when it says "keep-alive".
bool HttpExchange::ServerKeepsConnection() const {
  const bool http10 = response_.statusLine.compare(0, 8, "HTTP/1.0") == 0;
  bool keepAlive = false;
  for (const std::string& line : response_.fields) {
    std::string_view name, value;
    if (!FieldParts(line, name, value) || !EqualNoCase(name, "Connection")) continue;
    if (ListsOption(value, "close")) return false;
    keepAlive = keepAlive || ListsOption(value, "keep-alive");
  }
  return !http10 || keepAlive;
}

bool HttpExchange::LeavesConnectionReusable() const {
  // A body announced and never sent would be read by the server as the next request.
  if (!whole_ || !framed_ || sendFailed_ || bodyWithheld_ || plan_.asksClose) return false;
  // A Connection field of the caller's may have asked for the close itself.
  for (const HttpField& field : request_.fields)
    if (EqualNoCase(field.name, "Connection") && ListsOption(field.value, "close")) return false;
  // Bytes after the response were never asked for: the next request would read them.
  return ServerKeepsConnection() && reader_.Buffered() == 0 &&
         HowConnectionFailed(connection_.socket()) == ConnectionFailure::None;
}

// Hands count bytes to the sink; what ended them too soon, if anything.
Outcome HttpExchange::PassBytes(std::uint64_t count, const ByteSink& sink, std::string_view what) {
  while (count > 0) {
    if (request_.bodyLimit != 0 && response_.bodyBytes >= request_.bodyLimit) return TooMuch();
    const std::uint64_t room =
        request_.bodyLimit == 0 ? count : std::min(count, request_.bodyLimit - response_.bodyBytes);
    bool stopped = false;
    const std::int64_t n = reader_.Pass(room, sink, stopped);
    if (stopped) return Failed(OutcomeKind::LocalFile, "The body's sink stopped the transfer");
    if (n < 0) return Failed(EndedOutcome(connection_.socket(), "reading " + std::string(what)));
    if (n == 0)
      return Failed(OutcomeKind::BrokeOff,
                    "The server closed the connection before the end of " + std::string(what) +
                        " (" + std::to_string(response_.bodyBytes) + " bytes came)",
                    response_.statusLine, response_.status);
    response_.bodyBytes += static_cast<std::uint64_t>(n);
    count -= static_cast<std::uint64_t>(n);
  }
  return Succeeded();
}

// The body ends with the connection: a clean close in the clear, close_notify over TLS.
Outcome HttpExchange::ReadToClose(const ByteSink& sink) {
  for (;;) {
    const bool capped = request_.bodyLimit != 0;
    if (capped && response_.bodyBytes >= request_.bodyLimit)
      return reader_.Fill() == Received::End ? Succeeded() : TooMuch();
    bool stopped = false;
    const std::int64_t n =
        reader_.Pass(capped ? request_.bodyLimit - response_.bodyBytes : UINT64_MAX, sink, stopped);
    if (stopped) return Failed(OutcomeKind::LocalFile, "The body's sink stopped the transfer");
    if (n < 0) return Failed(EndedOutcome(connection_.socket(), "reading the body"));
    if (n == 0) return Succeeded();
    response_.bodyBytes += static_cast<std::uint64_t>(n);
  }
}

namespace {

Outcome CutChunked(Outcome outcome) {
  if (outcome.kind == OutcomeKind::BrokeOff)
    outcome.message = "The chunked body ended without its last chunk: " + outcome.message;
  return outcome;
}

// A chunk-size in hexadecimal, then optional whitespace and extensions (RFC 9112 7.1.1), which
// are dropped.
bool ChunkSize(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    const int digit = HexDigitValue(line[i]);
    if (digit < 0) break;
    if (size > (UINT64_MAX >> 4)) return false;
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  if (i == 0) return false;
  const std::string_view rest = WithoutSpaces(line.substr(i));
  return rest.empty() || rest[0] == ';';
}

}  // namespace

// RFC 9112 7.1: chunk-size [ chunk-ext ] CRLF, chunk-data CRLF, ..., last-chunk, trailers.
Outcome HttpExchange::ReadChunked(const ByteSink& sink) {
  std::string line;
  for (;;) {
    // Each chunk line has the cap to itself: a long body may have any number of them.
    std::size_t budget = request_.headerLimit;
    if (const Outcome size = ReadLineOf("a chunk line", line, budget); !size)
      return CutChunked(size);
    std::uint64_t chunk = 0;
    if (!ChunkSize(line, chunk))
      return Failed(OutcomeKind::BadReply, "A chunk of the body has no size", response_.statusLine,
                    response_.status);
    if (chunk == 0) break;
    if (const Outcome data = PassBytes(chunk, sink, "a chunk of the body"); !data)
      return CutChunked(data);
    budget = request_.headerLimit;
    if (const Outcome end = ReadLineOf("a chunk line", line, budget); !end) return CutChunked(end);
    if (!line.empty())
      return Failed(OutcomeKind::BadReply, "A chunk of the body runs past its size",
                    response_.statusLine, response_.status);
  }
  // RFC 9112 7.1.2: the trailer fields are read and dropped.
  std::size_t budget = request_.headerLimit;
  do {
    if (const Outcome trailer = ReadLineOf("the chunked body's trailer", line, budget); !trailer)
      return CutChunked(trailer);
  } while (!line.empty());
  return Succeeded();
}

}  // namespace telwire
