#include "telwire/HttpTransfer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "telwire/Trace.h"
#include "telwire/Url.h"
#include "telwire/Version.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

// Body bytes are received in pieces this large: a receive this size bypasses the text
// channel's small buffer, and a TLS record (16 KiB) fits several times.
constexpr std::size_t kPieceSize = 64 * 1024;
// POST bodies are read from their source and sent in pieces this large.
constexpr std::size_t kSendPiece = 64 * 1024;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// RFC 9110 5.6.2: a field name is a token.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool HoldsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A field line's name and value, when it has a colon.
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = Trimmed(line.substr(colon + 1));
  return true;
}

std::string_view MethodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Post: return "POST";
  }
  return "GET";
}

Outcome CheckFields(const std::vector<HttpField>& fields) {
  for (const HttpField& field : fields) {
    if (!IsToken(field.name))
      return Failed(OutcomeKind::BadInput, "The field name \"" + field.name + "\" is not a token");
    if (HoldsLineBreakOrNul(field.value))
      return Failed(OutcomeKind::BadInput,
                    "The value of the field " + field.name + " holds a line break or a NUL");
    // The body's framing is the transfer's: a length of the caller's own would let the
    // request say one length and send another (RFC 9112 6.3).
    if (SameNoCase(field.name, "Content-Length") || SameNoCase(field.name, "Transfer-Encoding"))
      return Failed(OutcomeKind::BadInput,
                    "The field " + field.name + " is set by the transfer from the body's length");
  }
  return Succeeded();
}

// What one request of a transfer sends.
struct Plan {
  Url url;
  HttpMethod method = HttpMethod::Get;
  bool sendsBody = false;
  bool dropsCredentials = false;  // the host changed on a redirect
};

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

// The request line and header lines, defaults first, as the caller's fields change them.
std::vector<std::string> RequestLines(const Plan& plan, const HttpRequest& request) {
  std::vector<HttpField> fields = {{"Host", HostField(plan.url)},
                                   {"User-Agent", "telwire/" TELWIRE_VERSION},
                                   {"Accept", "*/*"},
                                   {"Connection", "close"}};
  const std::size_t defaults = fields.size();
  for (const HttpField& field : request.fields) {
    if (plan.dropsCredentials &&
        (SameNoCase(field.name, "Authorization") || SameNoCase(field.name, "Cookie")))
      continue;
    const auto same =
        std::find_if(fields.begin(), fields.begin() + defaults,
                     [&](const HttpField& f) { return SameNoCase(f.name, field.name); });
    if (same != fields.begin() + defaults) {
      *same = field;
    } else if (!field.value.empty()) {
      fields.push_back(field);
    }
  }
  std::vector<std::string> lines;
  lines.push_back(std::string(MethodName(plan.method)) + " " + RequestTarget(plan.url) +
                  " HTTP/1.1");
  for (const HttpField& field : fields)
    if (!field.value.empty()) lines.push_back(field.name + ": " + field.value);
  if (plan.sendsBody) lines.push_back("Content-Length: " + std::to_string(request.bodyLength));
  return lines;
}

// The connection of one request, closed on every way out. The response is read whole or
// given up on before the close, so nothing of the server's needs draining.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (socket_ != -1) closesocket(socket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void Adopt(SocketHandle socket) { socket_ = socket; }
  SocketHandle socket() const { return socket_; }

 private:
  SocketHandle socket_ = -1;
};

// How a receive ended.
enum class Received { Bytes, End, Failed };

// The response's bytes as they come, in large receives: lines for the header, the chunk lines
// and the trailers, and runs of bytes for the body.
class ResponseReader {
 public:
  ResponseReader(SocketHandle socket, bool secure)
      : socket_(socket), secure_(secure), buffer_(new char[kPieceSize]) {}

  std::size_t Buffered() const { return end_ - position_; }

  // Receives more when nothing is buffered. Over TLS only close_notify ends the data (RFC
  // 9112 9.8): a close without it is a failure, never an end.
  Received Fill() {
    if (Buffered() > 0) return Received::Bytes;
    position_ = end_ = 0;
    const int n = recv(socket_, buffer_.get(), static_cast<int>(kPieceSize), 0);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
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
  std::unique_ptr<char[]> buffer_;
  std::size_t position_ = 0, end_ = 0;
};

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

// RFC 9110 8.6: Content-Length is digits; a list of the same value counts as one, any two
// values that differ make the framing unknowable (RFC 9112 6.3, item 5).
bool AddLength(std::string_view value, std::optional<std::uint64_t>& length) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view part = Trimmed(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (part.empty() || part.size() > 18) return false;
    std::uint64_t number = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length && *length != number) return false;
    length = number;
  }
  return true;
}

// RFC 9112 6.1 and 6.3: the last transfer coding chunked frames the body; any other coding
// leaves it to the close. Transfer-Encoding overrides Content-Length.
bool FramingOf(const HttpResponse& response, Head& head) {
  std::string lastCoding;
  bool encoded = false;
  for (const std::string& line : response.fields) {
    std::string_view name, value;
    if (!SplitField(line, name, value)) continue;
    if (SameNoCase(name, "Transfer-Encoding")) {
      encoded = true;
      const std::size_t comma = value.rfind(',');
      lastCoding = Trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
    } else if (SameNoCase(name, "Content-Length") && !AddLength(value, head.length)) {
      return false;
    }
  }
  if (encoded) {
    head.length.reset();
    head.chunked = SameNoCase(lastCoding, "chunked");
  }
  return true;
}

// RFC 9112 6.3, item 1: no body after HEAD, nor for 1xx, 204 and 304.
bool HasNoBody(HttpMethod method, int status) {
  return method == HttpMethod::Head || status < 200 || status == 204 || status == 304;
}

// One request and its response on a connection of its own.
class Exchange {
 public:
  Exchange(const Plan& plan, const HttpRequest& request, HttpResponse& response)
      : plan_(plan), request_(request), response_(response) {}

  // Connects, sends the request and reads the response's header.
  Outcome Begin() {
    const ServerAddress address{plan_.url.host, PortOf(plan_.url),
                                IsSecureScheme(plan_.url) ? Security::Implicit : Security::Plain};
    const SocketHandle socket = OpenTcpConnection(address.host, address.port);
    if (socket == -1) return ConnectOutcome(address);
    connection_.Adopt(socket);
    if (address.security == Security::Implicit && !StartTls(socket, address.host, request_.tls))
      return TlsOutcome(socket);
    reader_ = std::make_unique<ResponseReader>(socket, address.security == Security::Implicit);
    if (const Outcome sent = SendRequest(); !sent) return sent;
    return ReadHead();
  }

  // Reads the body to the sink by the response's framing.
  Outcome Finish(const ByteSink& sink) {
    if (HasNoBody(plan_.method, response_.status)) return StatusOutcome();
    Head head;
    if (!FramingOf(response_, head))
      return Failed(OutcomeKind::BadReply, "The response's Content-Length fields disagree",
                    response_.statusLine, response_.status);
    if (head.length && request_.bodyLimit != 0 && *head.length > request_.bodyLimit)
      return TooMuch();
    // The body is a bulk transfer: bounded by the low-speed limit.
    EnableLowSpeedLimit(connection_.socket());
    const Outcome body = head.chunked  ? ReadChunked(sink)
                         : head.length ? ReadLength(*head.length, sink)
                                       : ReadToClose(sink);
    return body ? StatusOutcome() : body;
  }

 private:
  Outcome SendRequest() {
    const SocketHandle socket = connection_.socket();
    SocketTextStream input, output;
    AttachTextChannel(socket, input, output);
    for (const std::string& line : RequestLines(plan_, request_)) TransmitLine(output, line);
    TransmitLine(output, "");
    if (plan_.sendsBody) {
      EnableLowSpeedLimit(socket);
      if (const Outcome sent = SendBody(); !sent) return sent;
    }
    // The whole header must come within one wait limit.
    StartReplyDeadline(input);
    if (HowConnectionFailed(socket) != ConnectionFailure::None)
      return EndedOutcome(socket, "sending the request");
    return Succeeded();
  }

  Outcome SendBody() {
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
      if (send(connection_.socket(), piece.get(), static_cast<int>(count), 0) < 0)
        return EndedOutcome(connection_.socket(), "sending the request's body");
      sent += count;
    }
    return Succeeded();
  }

  Outcome ReadHead() {
    std::size_t budget = request_.headerLimit;
    std::string line;
    for (;;) {
      response_.fields.clear();
      if (const Outcome status = ReadLineOf("the status line", line, budget); !status)
        return status;
      if (!ReadStatusLine(line, response_))
        return Failed(OutcomeKind::BadReply,
                      "The server's answer has no HTTP/1.x status line (an HTTP/0.9 answer?)");
      for (;;) {
        if (const Outcome field = ReadLineOf("the response's header", line, budget); !field)
          return field;
        if (line.empty()) break;
        response_.fields.push_back(line);
      }
      // RFC 9110 15.2: interim responses come before the final one; 101 would end HTTP here.
      if (response_.status >= 200 || response_.status == 101) return Succeeded();
    }
  }

  // The next line of the header, the chunk lines or the trailers; the trace is told of it as
  // of a line of the text channel.
  Outcome ReadLineOf(std::string_view what, std::string& line, std::size_t& budget) {
    switch (reader_->ReadLine(line, budget)) {
      case ResponseReader::Line::Whole:
        Trace(TraceKind::Received, connection_.socket(), line);
        return Succeeded();
      case ResponseReader::Line::TooLong:
        return Failed(OutcomeKind::TooMuch, "The server sent more than " +
                                                std::to_string(request_.headerLimit) +
                                                " bytes of " + std::string(what));
      case ResponseReader::Line::Cut:
        return Failed(OutcomeKind::BrokeOff,
                      "The server closed the connection within " + std::string(what),
                      response_.statusLine, response_.status);
      case ResponseReader::Line::Failed: break;
    }
    return Failed(EndedOutcome(connection_.socket(), "reading " + std::string(what)));
  }

  Outcome Failed(Outcome outcome) const {
    outcome.serverReply = response_.statusLine;
    outcome.replyCode = response_.status;
    return outcome;
  }
  Outcome Failed(OutcomeKind kind, std::string message, std::string reply = {},
                 int code = 0) const {
    return telwire::Failed(kind, std::move(message), std::move(reply), code);
  }

  Outcome TooMuch() const {
    return Failed(
        OutcomeKind::TooMuch,
        "The body is longer than the limit of " + std::to_string(request_.bodyLimit) + " bytes",
        response_.statusLine, response_.status);
  }

  Outcome StatusOutcome() const {
    if (response_.status >= 400)
      return Failed(OutcomeKind::RefusedByServer,
                    "The server answered " + std::to_string(response_.status) +
                        (response_.reason.empty() ? "" : " " + response_.reason),
                    response_.statusLine, response_.status);
    return Succeeded(response_.statusLine, response_.status);
  }

  // Hands count bytes to the sink; what ended them too soon, if anything.
  Outcome PassBytes(std::uint64_t count, const ByteSink& sink, std::string_view what) {
    while (count > 0) {
      if (request_.bodyLimit != 0 && response_.bodyBytes >= request_.bodyLimit) return TooMuch();
      const std::uint64_t room = request_.bodyLimit == 0
                                     ? count
                                     : std::min(count, request_.bodyLimit - response_.bodyBytes);
      bool stopped = false;
      const std::int64_t n = reader_->Pass(room, sink, stopped);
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

  Outcome ReadLength(std::uint64_t length, const ByteSink& sink) {
    return PassBytes(length, sink, "the body of " + std::to_string(length) + " bytes");
  }

  // The body ends with the connection: a clean close in the clear, close_notify over TLS.
  Outcome ReadToClose(const ByteSink& sink) {
    for (;;) {
      const bool capped = request_.bodyLimit != 0;
      if (capped && response_.bodyBytes >= request_.bodyLimit)
        return reader_->Fill() == Received::End ? Succeeded() : TooMuch();
      bool stopped = false;
      const std::int64_t n = reader_->Pass(
          capped ? request_.bodyLimit - response_.bodyBytes : UINT64_MAX, sink, stopped);
      if (stopped) return Failed(OutcomeKind::LocalFile, "The body's sink stopped the transfer");
      if (n < 0) return Failed(EndedOutcome(connection_.socket(), "reading the body"));
      if (n == 0) return Succeeded();
      response_.bodyBytes += static_cast<std::uint64_t>(n);
    }
  }

  // RFC 9112 7.1: chunk-size [ chunk-ext ] CRLF, chunk-data CRLF, ..., last-chunk, trailers.
  Outcome ReadChunked(const ByteSink& sink) {
    std::string line;
    for (;;) {
      // Each chunk line has the cap to itself: a long body may have any number of them.
      std::size_t budget = request_.headerLimit;
      if (const Outcome size = ReadLineOf("a chunk line", line, budget); !size)
        return CutChunked(size);
      std::uint64_t chunk = 0;
      if (!ChunkSize(line, chunk))
        return Failed(OutcomeKind::BadReply, "A chunk of the body has no size",
                      response_.statusLine, response_.status);
      if (chunk == 0) break;
      if (const Outcome data = PassBytes(chunk, sink, "a chunk of the body"); !data)
        return CutChunked(data);
      budget = request_.headerLimit;
      if (const Outcome end = ReadLineOf("a chunk line", line, budget); !end)
        return CutChunked(end);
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

  Outcome CutChunked(Outcome outcome) const {
    if (outcome.kind == OutcomeKind::BrokeOff)
      outcome.message = "The chunked body ended without its last chunk: " + outcome.message;
    return outcome;
  }

  // A chunk-size in hexadecimal, then optional whitespace and extensions (RFC 9112 7.1.1),
  // which are dropped.
  static bool ChunkSize(std::string_view line, std::uint64_t& size) {
    std::size_t i = 0;
    size = 0;
    for (; i < line.size(); ++i) {
      const char c = Lower(line[i]);
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      if (size > (UINT64_MAX >> 4)) return false;
      size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (i == 0) return false;
    const std::string_view rest = Trimmed(line.substr(i));
    return rest.empty() || rest[0] == ';';
  }

  const Plan& plan_;
  const HttpRequest& request_;
  HttpResponse& response_;
  Connection connection_;
  std::unique_ptr<ResponseReader> reader_;
};

// The URL as a program may show it: without a password.
std::string UrlWithoutUserInfo(Url url) {
  url.hasUserInfo = url.hasPassword = false;
  return UrlText(url);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request after a redirect to target (RFC 9110 15.4): 301, 302 and 303 turn a POST into a
// GET without a body; an Authorization or Cookie field goes only to the host it was given for.
Outcome Redirected(const HttpRequest& request, int status, const Url& target, Plan& plan) {
  if (target.scheme != "http" && target.scheme != "https")
    return Failed(OutcomeKind::BadReply, "The server redirects to " + UrlText(target) +
                                             ", which is not an http or https URL");
  if (IsSecureScheme(plan.url) && !IsSecureScheme(target) && !request.allowRedirectToPlain)
    return Failed(OutcomeKind::NoSecureConnection,
                  "The server redirects from https to " + UrlText(target) + " in the clear");
  if (target.host != plan.url.host || PortOf(target) != PortOf(plan.url))
    plan.dropsCredentials = true;
  if ((status == 301 || status == 302 || status == 303) && plan.method == HttpMethod::Post) {
    plan.method = HttpMethod::Get;
    plan.sendsBody = false;
  }
  plan.url = target;
  return Succeeded();
}

}  // namespace

BodyOpener BodyFromBytes(std::string bytes) {
  const auto held = std::make_shared<const std::string>(std::move(bytes));
  return [held] {
    return ByteSource([held, offset = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
      const std::size_t n = std::min(capacity, held->size() - offset);
      std::memcpy(buffer, held->data() + offset, n);
      offset += n;
      return static_cast<std::ptrdiff_t>(n);
    });
  };
}

std::optional<std::string> FieldValue(const HttpResponse& response, std::string_view name) {
  for (const std::string& line : response.fields) {
    std::string_view field, value;
    if (SplitField(line, field, value) && SameNoCase(field, name)) return std::string(value);
  }
  return std::nullopt;
}

Outcome TransferPage(const HttpRequest& request, HttpResponse& response, const ByteSink& sink) {
  response = HttpResponse{};
  const ByteSink body = sink ? sink : [](std::string_view) { return true; };
  Plan plan;
  if (const Outcome parsed = ParseUrl(request.url, plan.url); !parsed) return parsed;
  if (plan.url.scheme != "http" && plan.url.scheme != "https")
    return Failed(OutcomeKind::BadInput, "The URL " + request.url + " is not an http or https URL");
  if (const Outcome fields = CheckFields(request.fields); !fields) return fields;
  plan.method = request.method;
  plan.sendsBody = request.method == HttpMethod::Post;
  for (;;) {
    const int redirects = response.redirects;
    response = HttpResponse{};
    response.url = UrlWithoutUserInfo(plan.url);
    response.redirects = redirects;
    Exchange exchange(plan, request, response);
    if (const Outcome begun = exchange.Begin(); !begun) return begun;
    const std::optional<std::string> location = FieldValue(response, "Location");
    if (!request.followRedirects || !IsRedirect(response.status) || !location)
      return exchange.Finish(body);
    if (response.redirects >= request.redirectLimit)
      return Failed(
          OutcomeKind::TooMuch,
          "The server redirected more than " + std::to_string(request.redirectLimit) + " times",
          response.statusLine, response.status);
    Url target;
    if (const Outcome resolved = ResolveReference(plan.url, *location, target); !resolved)
      return Failed(
          OutcomeKind::BadReply,
          "The server redirects to " + *location + ", which is no URL: " + resolved.message,
          response.statusLine, response.status);
    if (const Outcome next = Redirected(request, response.status, target, plan); !next) {
      Outcome refused = next;
      refused.serverReply = response.statusLine;
      refused.replyCode = response.status;
      return refused;
    }
    ++response.redirects;
  }
}

}  // namespace telwire
