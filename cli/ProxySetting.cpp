/*
 * Turns the get command's proxy options, or the environment when --proxy is absent, into one proxy
 * setting with its login. ProxyFor passes the proxy of each scheme through ProxyUrl, which gives
 * back scheme, host and port and hands the user over apart. The bypass list and the CA file
 * follow, and the password comes last, once the first URL is known to go through a proxy that
 * names a user. A bad proxy URL or CA file thus ends the command before any prompt.
 */
#include "ProxySetting.h"

#include <telwire/Tls.h>

#include <cstdlib>

#include "CommandUrl.h"
#include "Failure.h"
#include "LocalFile.h"

namespace telwire::cli {
namespace {

// curl's ports for a proxy that names none: http:// and https://.
constexpr std::uint16_t kProxyPort = 1080;
constexpr std::uint16_t kSecureProxyPort = 443;

std::string Variable(const char* name) {
  // getenv gives null for a name that is not set, and a std::string must not be made from null.
  // Unset and empty look alike from here on.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The first of the variables that is set and not empty.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (std::string value = Variable(name); !value.empty()) return value;
  return "";
}

// A proxy as the face takes it ("http://host:port" or "https://host:port"), and the user it
// names, if any.
std::string ProxyUrl(const std::string& given, std::string& user) {
  if (given.empty()) return "";
  const std::string text = given.find("://") == std::string::npos ? "http://" + given : given;
  const Url url = ParseUrl(text, {{"http", kProxyPort}, {"https", kSecureProxyPort}});
  if (url.path.find_first_not_of('/') != std::string::npos)
    throw UsageError("the proxy " + WithoutPassword(given) + " names a path; a proxy is " +
                     "http[s]://[user@]host[:port]");
  if (!url.user.empty()) {
    RefuseLineBreaks(url.user, "the proxy's user name");
    user = url.user;
  }
  return url.scheme + "://" + Endpoint(url);
}

// The proxy's host and port, as the password prompt names them.
std::string WithoutScheme(const std::string& proxyUrl) {
  // Needs the "://" that ProxyUrl writes into each URL it makes; ProxyFor returns before this call
  // when the URL is empty.
  return proxyUrl.substr(proxyUrl.find("://") + 3);
}

// --proxy-cacert: a file that trusts nothing is told before anything is sent, as --cacert's.
std::string ProxyCaFile(const Arguments& arguments) {
  const auto file = arguments.Value("proxy-cacert");
  if (!file) return "";
  LocalFile::OpenForReading(*file);  // closed at once: OpenSSL reads it itself
  if (const std::string failure = CaFileFailure(*file); !failure.empty())
    throw Failure(ExitStatus::LocalFile, failure);
  return *file;
}

}  // namespace

std::vector<OptionSpec> WithProxyOptions(std::vector<OptionSpec> options) {
  options.push_back(
      {"proxy",
       'x',
       "URL",
       "go through the proxy http://[user@]host[:port] (port 1080 unless\n"
       "given; https through a CONNECT tunnel), or https://[user@]host[:port]\n"
       "(TLS to the proxy, port 443); \"\" for none, whatever the environment says",
       false,
       ValueKind::Text,
       {},
       "Without it the proxy comes from http_proxy for http URLs (never HTTP_PROXY, which\n"
       "a CGI request can set), https_proxy or HTTPS_PROXY for https ones, all_proxy or\n"
       "ALL_PROXY for both, as curl reads them. A user in the proxy's URL logs in to it\n"
       "with Basic authentication, the password from TELWIRE_PROXY_PASSWORD or the\n"
       "prompt. The origin's certificate is verified through the tunnel as without it;\n"
       "an https:// proxy's own certificate is verified for the proxy's host."});
  options.push_back({"proxy-cacert", 0, "FILE",
                     "trust the CA certificates of FILE (PEM) for an https:// proxy,\n"
                     "besides the system's",
                     false, ValueKind::File});
  options.push_back({"noproxy", 0, "LIST",
                     "reach the hosts of LIST directly: host names (their subdomains too),\n"
                     "addresses, ranges (10.0.0.0/8), \"*\" for all; else no_proxy or NO_PROXY",
                     false});
  return options;
}

ProxyChoice ProxyFor(const Arguments& arguments, const std::string& firstUrl) {
  ProxyChoice choice;
  HttpProxy& proxy = choice.proxy;
  std::string httpUser, httpsUser;
  // --proxy "" lands here too: both URLs stay empty and the proxy variables are not read.
  if (const auto given = arguments.Value("proxy")) {
    proxy.forHttp = ProxyUrl(*given, httpUser);
    proxy.forHttps = proxy.forHttp;
    httpsUser = httpUser;
  } else {
    const std::string all = FirstSet({"all_proxy", "ALL_PROXY"});
    const std::string http = Variable("http_proxy");
    const std::string https = FirstSet({"https_proxy", "HTTPS_PROXY"});
    // With all_proxy alone set, both schemes take it; a set http_proxy replaces it for http and
    // leaves https as it was.
    proxy.forHttp = ProxyUrl(http.empty() ? all : http, httpUser);
    proxy.forHttps = ProxyUrl(https.empty() ? all : https, httpsUser);
  }
  const auto noProxy = arguments.Value("noproxy");
  // An empty --noproxy counts as given, so it cancels the list of the environment.
  proxy.noProxy = noProxy ? *noProxy : FirstSet({"no_proxy", "NO_PROXY"});
  proxy.caFile = ProxyCaFile(arguments);
  const Url first = ParseUrl(firstUrl, {{"http", 80}, {"https", 443}});
  const bool secure = first.scheme == "https";
  const std::string& through = secure ? proxy.forHttps : proxy.forHttp;
  // The two proxies may name different users, but the setting has room for one: the first URL's
  // scheme picks it.
  const std::string& user = secure ? httpsUser : httpUser;
  if (user.empty() || through.empty() || BypassesProxy(proxy.noProxy, first.host)) return choice;
  proxy.user = user;
  // The Secret must be filled before its text is handed to the proxy setting below.
  choice.password = LoginPassword(user, WithoutScheme(through), "TELWIRE_PROXY_PASSWORD");
  proxy.password = choice.password.text();
  return choice;
}

}  // namespace telwire::cli
