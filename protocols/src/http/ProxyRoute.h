#pragma once
// The proxy one request of a transfer goes through, and the tunnel an https request needs
// through it. Not installed.

#include <string>

#include "telwire/HttpProxy.h"
#include "telwire/Outcome.h"
#include "telwire/Tls.h"
#include "telwire/Url.h"

namespace telwire {

/// The proxy a connection is made through; none when host is empty.
struct ProxyRoute {
  std::string host;
  Port port = 0;
  /// The request's proxy credentials go to this proxy.
  bool authenticates = false;
  /// An https:// proxy: TLS to it first, verified for its host, and trusting caFile as well.
  bool secure = false;
  std::string caFile;
  bool empty() const { return host.empty(); }
  bool operator==(const ProxyRoute&) const = default;
};

/// The proxy the setting names for the URL, none when its host bypasses the proxies; BadInput
/// when the setting's proxy URL is not one, or not http:// or https://.
Outcome RouteFor(const HttpProxy& proxy, const Url& url, ProxyRoute& route);

/// The value of a Proxy-Authorization field for the setting's credentials ("Basic ...").
std::string ProxyCredentials(const HttpProxy& proxy);

/// Asks the proxy on the socket for a tunnel to host:port (RFC 9110 9.3.6) and reads its
/// answer; the tunnel is open when it succeeds. A refusal (RefusedByServer) says in its message
/// that it was the proxy's, with the status as its code: its status line is no server's.
Outcome OpenTunnel(SocketHandle socket, const std::string& host, Port port, const HttpProxy& proxy,
                   bool authenticates);

/// The TLS options a secure proxy's certificate is verified under.
TlsOptions ProxyTlsOptions(const ProxyRoute& route);

/// A 4xx or 5xx response of the proxy's own to a request sent through it: 407, or a response
/// whose Proxy-Status field (RFC 9209 2) or X-Squid-Error field says the proxy made it.
bool MadeByProxy(int status, const std::vector<std::string>& fields);

}  // namespace telwire
