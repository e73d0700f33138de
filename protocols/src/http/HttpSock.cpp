#include "telwire/HttpSock.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "common/AsciiText.h"
#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

constexpr Port kHttpPort = 80;
constexpr Port kHttpsPort = 443;

// Why the last secure fetch failed.
thread_local std::string secureFailure;  // each thread its own (HttpLastFailure)

// A host as the connect takes it and as the Host line names it. An IPv6 literal stands in
// brackets in a URL and in the Host line (RFC 3986 3.2.2, RFC 9110 7.2), and without them for
// the connect: "[::1]" and "::1" alike connect to ::1 and send "Host: [::1]". Any other host
// is both as it is.
struct HostForms {
  std::string connect;
  std::string header;
};

HostForms FormsOf(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inside = host.substr(1, host.size() - 2);
    if (IsIPv6Literal(inside)) return {inside, host};
  }
  if (IsIPv6Literal(host)) return {host, "[" + host + "]"};
  return {host, host};
}

void SendRequest(SocketTextStream& output, const std::string& host, const std::string& path,
                 const std::string& extraLine) {
  TransmitLine(output, "GET " + path + " HTTP/1.0");
  TransmitLine(output, "Accept: */*");
  TransmitLine(output, "Accept-Language: fr");
  TransmitLine(output, "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; FREE)");
  TransmitLine(output, "Host: " + host);
  TransmitLine(output, "Connection: Keep-Alive");
  if (!extraLine.empty()) TransmitLine(output, extraLine);
  TransmitLine(output, "");
}

// What a header line says of the body's length.
struct LengthLine {
  bool isLength = false;  // a Content-Length line
  bool valid = false;     // its value is digits only
  std::int64_t value = 0;
};

// A "Content-Length:" header line (RFC 9110 8.6: digits only).
LengthLine ContentLength(const std::string& line) {
  static const std::string name = "content-length:";
  LengthLine length;
  if (!StartsWithNoCase(line, name)) return length;
  length.isLength = true;
  std::size_t i = line.find_first_not_of(" \t", name.size());
  const std::size_t last = line.find_last_not_of(" \t");
  if (i == std::string::npos) return length;
  for (; i <= last; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9' || length.value > (INT64_MAX - 9) / 10) return length;
    length.value = length.value * 10 + (c - '0');
  }
  length.valid = true;
  return length;
}

// RFC 9112 6.3: the answers 1xx, 204 and 304 have no body, whatever the header says (nor has
// the answer to a HEAD request, which this client never makes).
bool HasNoBody(const std::string& statusLine) {
  const std::size_t blank = statusLine.find(' ');
  if (blank == std::string::npos || statusLine.size() < blank + 4) return false;
  const std::string code = statusLine.substr(blank + 1, 3);
  if (code.find_first_not_of("0123456789") != std::string::npos) return false;
  return code[0] == '1' || code == "204" || code == "304";
}

// The page's connection, closed on every way out of the fetch.
class PageConnection {
 public:
  explicit PageConnection(SocketHandle socket) : socket_(socket) {}
  ~PageConnection() { GracefulClose(socket_); }
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

 private:
  SocketHandle socket_;
};

// How the body of a response ended.
enum class PageEnd { kWhole, kShort, kTooMuch };

// Sends the request over a connected socket and reads the response.
PageEnd ExchangePage(SocketHandle socket, const std::string& host, const std::string& path,
                     std::string& header, std::string& body) {
  SocketTextStream input, output;
  AttachTextChannel(socket, input, output);
  SendRequest(output, host, path, header);
  header.clear();
  // The response is a bulk transfer: bounded by the low-speed limit.
  EnableLowSpeedLimit(socket);

  // The request asks to keep the connection alive, and servers honour that: the body ends
  // after Content-Length bytes, not at the server's close. Conflicting lengths, or one that is
  // not digits only, are not trusted. The caps count every byte taken, line ends included.
  const ResponseLimits& limits = HttpResponseLimits();
  std::optional<std::int64_t> length;
  bool untrusted = false;
  std::string line;
  const std::int64_t headerStart = BytesTaken(input);
  bool statusLine = true, noBody = false;
  bool whole = true;
  while ((whole = ReceiveCappedLine(input, headerStart, limits.header, line)) && !line.empty()) {
    if (statusLine) noBody = HasNoBody(line);
    statusLine = false;
    if (const LengthLine announced = ContentLength(line); announced.isLength) {
      untrusted = untrusted || !announced.valid || (length && *length != announced.value);
      length = announced.value;
    }
    header += line;
  }
  if (!whole) return PageEnd::kTooMuch;
  const bool limited = !noBody && length && !untrusted;
  if (noBody) {
    LimitInput(input, 0);
  } else if (limited) {
    LimitInput(input, *length);
    // The body's text is no longer than the length it was announced with, nor than the cap.
    body.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(*length), limits.page)));
  }

  // One line text reused for every body line keeps the body's cost linear and allocation-free.
  const std::int64_t bodyStart = BytesTaken(input);
  while (!InputExhausted(input)) {
    if (!ReceiveCappedLine(input, bodyStart, limits.page, line)) return PageEnd::kTooMuch;
    body += line;
  }
  // Bytes still to come of the announced length: the input ended before it.
  return limited && input.inputLimit > 0 ? PageEnd::kShort : PageEnd::kWhole;
}

}  // namespace

ResponseLimits& HttpResponseLimits() {
  static ResponseLimits limits;
  return limits;
}

void FetchPage(const std::string& host, const std::string& path, std::string& header,
               std::string& body) {
  body.clear();
  if (HoldsLineBreak(host) || HoldsLineBreak(path) || HoldsLineBreak(header)) return;
  const HostForms forms = FormsOf(host);
  const SocketHandle socket = OpenTcpConnection(forms.connect, kHttpPort);
  if (socket == -1) return;
  const PageConnection connection(socket);
  // A whole page (or an answer without a body) ends the exchange: a server keeping the idle
  // connection open after the client's close is not waited for.
  if (ExchangePage(socket, forms.header, path, header, body) == PageEnd::kWhole)
    MarkExchangeComplete(socket);
}

bool FetchSecurePage(const std::string& host, const std::string& path, std::string& header,
                     std::string& body, const TlsOptions& tls) {
  body.clear();
  secureFailure.clear();
  if (HoldsLineBreak(host) || HoldsLineBreak(path) || HoldsLineBreak(header)) {
    secureFailure = "The host, the path or the header line holds a line break or a NUL";
    return false;
  }
  const HostForms forms = FormsOf(host);
  const SocketHandle socket = OpenTcpConnection(forms.connect, kHttpsPort);
  if (socket == -1) {
    secureFailure = "Server not found";
    return false;
  }
  const PageConnection connection(socket);
  if (!StartTls(socket, forms.connect, tls)) {
    secureFailure = TlsFailure(socket);
    return false;
  }
  const PageEnd end = ExchangePage(socket, forms.header, path, header, body);
  // RFC 8446 6.1: only close_notify ends the data; a TCP close before it may be an attacker's.
  secureFailure = TlsFailure(socket);
  if (secureFailure.empty() && HowConnectionFailed(socket) != ConnectionFailure::None)
    secureFailure = HowConnectionFailed(socket) == ConnectionFailure::Broken
                        ? "The connection broke off"
                        : "The connection timed out";
  if (secureFailure.empty() && end == PageEnd::kShort)
    secureFailure = "The page ended before its announced length";
  if (secureFailure.empty() && end == PageEnd::kTooMuch) secureFailure = "The server sent too much";
  if (secureFailure.empty()) MarkExchangeComplete(socket);
  return secureFailure.empty();
}

std::string HttpLastFailure() { return secureFailure; }

}  // namespace telwire
