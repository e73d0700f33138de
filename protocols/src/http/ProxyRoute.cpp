#include "http/ProxyRoute.h"

#include <string>
#include <vector>

#include "common/SecretText.h"
#include "http/HttpText.h"
#include "telwire/Trace.h"
#include "telwire/Version.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

// curl's ports for a proxy URL that names none: http:// and https://.
constexpr Port kUsualProxyPort = 1080;
constexpr Port kUsualSecureProxyPort = 443;
// The most bytes of a proxy's answer to CONNECT that are read.
constexpr std::size_t kTunnelAnswerLimit = 64 * 1024;

// The tunnel's head goes out in one write, as a request's head does.
bool SendAll(SocketHandle socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The answer's next line, byte by byte: nothing past the answer's end may be taken from the
// socket, since the origin's TLS records follow it.
enum class LineRead { Whole, Ended, TooLong };
LineRead ReadAnswerLine(SocketHandle socket, std::string& line, std::size_t& budget) {
  line.clear();
  for (;;) {
    char c = 0;
    if (recv(socket, &c, 1, 0) != 1) return LineRead::Ended;
    if (budget-- == 0) return LineRead::TooLong;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return LineRead::Whole;
    }
    line += c;
  }
}

// "HTTP/1.x NNN ...": the code, or 0.
int StatusOf(const std::string& line) {
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') return 0;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

std::string HostPort(const std::string& host, Port port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Outcome RouteFor(const HttpProxy& proxy, const Url& url, ProxyRoute& route) {
  route = {};
  const std::string& setting = url.scheme == "https" ? proxy.forHttps : proxy.forHttp;
  if (setting.empty() || BypassesProxy(proxy.noProxy, url.host)) return Succeeded();
  const bool bare = setting.find("://") == std::string::npos;
  Url parsed;
  if (const Outcome read = ParseUrl(bare ? "http://" + setting : setting, parsed); !read)
    return Failed(OutcomeKind::BadInput, "The proxy " + setting + " is no URL: " + read.message);
  if (parsed.scheme != "http" && parsed.scheme != "https")
    return Failed(OutcomeKind::BadInput, "The proxy " + setting +
                                             " is neither an http:// nor an https:// proxy, "
                                             "the only kinds supported");
  route.host = parsed.host;
  route.secure = parsed.scheme == "https";
  route.port = parsed.port.value_or(route.secure ? kUsualSecureProxyPort : kUsualProxyPort);
  route.authenticates = !proxy.user.empty();
  if (route.secure) route.caFile = proxy.caFile;
  return Succeeded();
}

TlsOptions ProxyTlsOptions(const ProxyRoute& route) {
  TlsOptions options;
  options.caFile = route.caFile;
  return options;
}

std::string ProxyCredentials(const HttpProxy& proxy) {
  return BasicCredentials(proxy.user, proxy.password.text());
}

Outcome OpenTunnel(SocketHandle socket, const std::string& host, Port port, const HttpProxy& proxy,
                   bool authenticates) {
  const std::string authority = HostPort(host, port);
  const std::vector<std::string> lines = {"CONNECT " + authority + " HTTP/1.1",
                                          "Host: " + authority,
                                          "User-Agent: telwire/" TELWIRE_VERSION};
  SecretText credentials;
  if (authenticates) credentials.text = ProxyCredentials(proxy);
  SecretText head;
  head.text.reserve(256 + authority.size() * 2 + credentials.text.size());
  for (const std::string& line : lines) {
    Trace(TraceKind::Sent, socket, line);
    head.text += line;
    head.text += "\r\n";
  }
  if (authenticates) {
    Trace(TraceKind::Sent, socket, "Proxy-Authorization: " + credentials.text);
    head.text += "Proxy-Authorization: ";
    head.text += credentials.text;
    head.text += "\r\n";
  }
  Trace(TraceKind::Sent, socket, "");
  head.text += "\r\n";
  if (!SendAll(socket, head.text)) return EndedOutcome(socket, "asking the proxy for a tunnel");
  std::size_t budget = kTunnelAnswerLimit;
  std::string statusLine, line;
  for (;;) {
    // RFC 9110 15.2: interim answers come before the final one.
    const LineRead read = ReadAnswerLine(socket, statusLine, budget);
    if (read == LineRead::TooLong)
      return Failed(OutcomeKind::TooMuch, "The proxy's answer to CONNECT is too long");
    if (read == LineRead::Ended)
      return EndedOutcome(socket, "reading the proxy's answer to CONNECT");
    Trace(TraceKind::Received, socket, statusLine);
    const int status = StatusOf(statusLine);
    if (status == 0)
      return Failed(OutcomeKind::BadReply, "The proxy answered CONNECT with no HTTP status line",
                    statusLine);
    do {
      if (const LineRead field = ReadAnswerLine(socket, line, budget); field != LineRead::Whole)
        return Failed(field == LineRead::TooLong ? OutcomeKind::TooMuch : OutcomeKind::BrokeOff,
                      "The proxy's answer to CONNECT did not come whole", statusLine, status);
      Trace(TraceKind::Received, socket, line);
    } while (!line.empty());
    if (status < 200) continue;
    // RFC 9110 9.3.6: any 2xx opens the tunnel; the proxy sends no content with it.
    if (status < 300) return Succeeded(statusLine, status);
    const std::string reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
    return Failed(OutcomeKind::RefusedByServer,
                  "The proxy refused the tunnel to " + authority + ": " + std::to_string(status) +
                      (reason.empty() ? "" : " " + reason),
                  {}, status);
  }
}

bool MadeByProxy(int status, const std::vector<std::string>& fields) {
  if (status == 407) return true;
  for (const std::string& field : fields) {
    std::string_view name, value;
    if (!FieldParts(field, name, value)) continue;
    if (EqualNoCase(name, "X-Squid-Error")) return true;
    if (EqualNoCase(name, "Proxy-Status") && value.find("error=") != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace telwire
