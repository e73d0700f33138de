#include "telwire/HttpSock.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "telwire/Tls.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

constexpr Port kHttpPort = 80;
constexpr Port kHttpsPort = 443;

// Why the last secure fetch failed.
std::string secureFailure;

bool HoldsLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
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

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The value of a "Content-Length:" header line (RFC 9110 8.6: digits only), if the line is one.
std::optional<std::int64_t> ContentLength(const std::string& line) {
  static const std::string name = "content-length:";
  if (!StartsWithNoCase(line, name)) return std::nullopt;
  std::size_t i = line.find_first_not_of(" \t", name.size());
  std::size_t last = line.find_last_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::int64_t value = 0;
  for (; i <= last; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// How the body of a response ended.
enum class PageEnd { kWhole, kShort, kTooMuch };

// Sends the request and reads the response over a connected socket.
PageEnd ExchangePage(SocketHandle socket, const std::string& host, const std::string& path,
                     std::string& header, std::string& body) {
  SocketTextStream input, output;
  AttachTextChannel(socket, input, output);
  SendRequest(output, host, path, header);
  header.clear();

  // The request asks to keep the connection alive, and servers honour that: the body ends
  // after Content-Length bytes, not at the server's close. Conflicting lengths are not trusted.
  std::optional<std::int64_t> length;
  bool conflicting = false;
  std::string line;
  bool whole = true;
  while ((whole = ReceiveBoundedLine(input, kResponseHeaderLimit - header.size(), line)) &&
         !line.empty()) {
    if (const auto announced = ContentLength(line)) {
      conflicting = conflicting || (length && *length != *announced);
      length = announced;
    }
    header += line;
  }
  if (!whole) return PageEnd::kTooMuch;
  const bool limited = length && !conflicting;
  if (limited) LimitInput(input, *length);

  // One line text reused for every body line keeps the body's cost linear and allocation-free.
  while (!InputExhausted(input)) {
    if (!ReceiveBoundedLine(input, kPageLimit - body.size(), line)) return PageEnd::kTooMuch;
    body += line;
  }
  // Bytes still to come of the announced length: the input ended before it.
  return limited && input.inputLimit > 0 ? PageEnd::kShort : PageEnd::kWhole;
}

}  // namespace

void FetchPage(const std::string& host, const std::string& path, std::string& header,
               std::string& body) {
  body.clear();
  // A line break in the host or the path would let the caller's text add request lines.
  if (HoldsLineBreak(host) || HoldsLineBreak(path)) return;
  const SocketHandle socket = OpenTcpConnection(host, kHttpPort);
  if (socket == -1) return;
  ExchangePage(socket, host, path, header, body);
  GracefulClose(socket);
}

bool FetchSecurePage(const std::string& host, const std::string& path, std::string& header,
                     std::string& body, const TlsOptions& tls) {
  body.clear();
  secureFailure.clear();
  if (HoldsLineBreak(host) || HoldsLineBreak(path)) {
    secureFailure = "The host or the path holds a line break";
    return false;
  }
  const SocketHandle socket = OpenTcpConnection(host, kHttpsPort);
  if (socket == -1) {
    secureFailure = "Server not found";
    return false;
  }
  if (!StartTls(socket, host, tls)) {
    secureFailure = TlsFailure(socket);
    GracefulClose(socket);
    return false;
  }
  const PageEnd end = ExchangePage(socket, host, path, header, body);
  // RFC 8446 6.1: only close_notify ends the data; a TCP close before it may be an attacker's.
  secureFailure = TlsFailure(socket);
  if (secureFailure.empty() && end == PageEnd::kShort)
    secureFailure = "The page ended before its announced length";
  if (secureFailure.empty() && end == PageEnd::kTooMuch) secureFailure = "The server sent too much";
  GracefulClose(socket);
  return secureFailure.empty();
}

std::string HttpLastFailure() { return secureFailure; }

}  // namespace telwire
