#pragma once
// The URLs of the commands, in curl's forms: scheme://[user@]host[:port][/path], the host a
// name, a dotted quad or an IPv6 address in brackets ("[::1]", RFC 3986 3.2.2).

#include <cstdint>
#include <string>
#include <vector>

namespace telwire::cli {

struct Url {
  std::string scheme;      ///< in lower case
  std::string user;        ///< percent-decoded; empty when the URL names none
  std::string host;        ///< as the connects take it: an IPv6 address without its brackets
  std::uint16_t port = 0;  ///< the one the URL names, else the scheme's own
  bool portGiven = false;  ///< the URL names a port
  std::string path;        ///< from the "/" after the host on, as written; empty when none
};

/// A scheme a command accepts, with the port it connects to when the URL names none.
struct Scheme {
  std::string name;
  std::uint16_t port;
};
/// Parses text for a command that accepts the given schemes. Throws a usage Failure on a
/// malformed URL, a scheme not among them, a password in the URL (it never goes on the command
/// line), or a port out of range.
Url ParseUrl(const std::string& text, const std::vector<Scheme>& schemes);

/// The text as a message may show it: a password in what looks like a URL's user info
/// ("scheme://user:password@host") replaced by "****".
std::string WithoutPassword(const std::string& text);

/// The host as a URL writes it: an IPv6 address within brackets ("[::1]"), any other as it is.
std::string HostInUrl(const Url& url);
/// "host:port" with the host as a URL writes it, for messages ("[::1]:21").
std::string Endpoint(const Url& url);

/// The path without its leading "/", percent-decoded (curl's reading of an FTP file name).
/// Throws a usage Failure when a decoded byte is CR, LF or NUL.
std::string DecodedName(const std::string& path);

}  // namespace telwire::cli
