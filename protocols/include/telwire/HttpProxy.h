#pragma once
// Proxies for the face's HTTP transfers: an http URL's request goes to the proxy in absolute
// form (RFC 9112 3.2.2), an https URL's through a CONNECT tunnel (RFC 9110 9.3.6) within which
// the origin's certificate is verified exactly as without a proxy (SNI and the name checked
// are the origin's host). The face takes the setting as the caller gives it and reads no
// environment: the program fills it from http_proxy, https_proxy, all_proxy and no_proxy.

#include <string>
#include <string_view>

#include "telwire/Export.h"
#include "telwire/SecretString.h"

namespace telwire {

/// The proxies a request goes through, chosen again for each URL it is redirected to.
struct TELWIRE_API HttpProxy {
  /// The proxy for http URLs and the one for https URLs: "http://host[:port]" (port 1080 when
  /// none is written, as curl's), or a bare "host[:port]"; "https://host[:port]" (port 443)
  /// for a proxy reached over TLS, its certificate verified for its host; empty for a direct
  /// connection. Through an https:// proxy an https URL's tunnel carries a second TLS session,
  /// the origin's, verified as without a proxy.
  std::string forHttp;
  std::string forHttps;
  /// An extra CA file (PEM) trusted for an https:// proxy's certificate, beside the system's.
  std::string caFile;
  /// Hosts reached directly: a comma-separated list as BypassesProxy reads it.
  std::string noProxy;
  /// Basic credentials (RFC 7617) sent as Proxy-Authorization to the proxy the first request
  /// went through, and to no other proxy a redirect leads to; never to an origin. Empty user:
  /// none.
  std::string user;
  SecretString password;  // wiped when it goes
};

/// True when the host is to be reached without a proxy by the list: entries separated by commas
/// (spaces around them ignored), each a host name matching itself and its subdomains
/// ("example.com" and ".example.com" both match "www.example.com"), an IPv4 or IPv6 address, an
/// address range in CIDR form ("10.0.0.0/8", "fd00::/8"), or "*" for every host. Names compare
/// without regard to case; an IPv6 host is given without brackets.
TELWIRE_API bool BypassesProxy(std::string_view noProxy, std::string_view host);

}  // namespace telwire
