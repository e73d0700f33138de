#pragma once
// The proxies of the get command: --proxy and --noproxy, else the environment as curl reads
// it. http URLs take http_proxy (lower case alone: a CGI program's request header
// "Proxy:" becomes HTTP_PROXY), https URLs https_proxy or HTTPS_PROXY, both all_proxy or
// ALL_PROXY when theirs is not set; no_proxy or NO_PROXY lists the hosts reached directly.
// Lower case is read first. The face reads no environment: the setting is made here.

#include <telwire/HttpProxy.h>

#include <string>
#include <vector>

#include "Arguments.h"
#include "Password.h"

namespace telwire::cli {

/// The options with the rows of --proxy and --noproxy after them.
std::vector<OptionSpec> WithProxyOptions(std::vector<OptionSpec> options);

/// The proxy setting and the password it holds (cleared when it goes).
struct ProxyChoice {
  HttpProxy proxy;
  Secret password;
};

/// The proxies for the command's URLs, from its options or the environment. A proxy URL
/// "http://user@host:port" logs in with Basic, the password asked for as a login's is
/// (TELWIRE_PROXY_PASSWORD, else the prompt) once, when the first URL goes through it.
/// Throws a usage Failure on a proxy that is no http:// URL or holds a password.
ProxyChoice ProxyFor(const Arguments& arguments, const std::string& firstUrl);

}  // namespace telwire::cli
