// The transcript of an HTTP page fetch.
#include "TranscriptText.h"
#include "telwire/Transcript.h"

namespace telwire {

using namespace transcript;

// Gets one line at a time, as Explain has already split the request at its CR LFs. The names are
// compared with their colon, so "Accept:" does not catch "Accept-Language:".
std::string Transcript::ExplainHttpSent(const std::string& line) {
  if (StartsWith(line, "GET ")) return "request line: method, target, version (RFC 1945 5.1)";
  if (line.empty()) return "an empty line ends the request (RFC 1945 4.1); the response follows";
  if (StartsWithNoCase(line, "Host:"))
    return "the server's name, for servers that host several (RFC 9112 3.2)";
  // The value is part of the match: "Connection: close" falls through to the general answer.
  if (StartsWithNoCase(line, "Connection: Keep-Alive"))
    return "asks to keep the connection open: the body then ends at its Content-Length";
  if (StartsWithNoCase(line, "Accept:")) return "any media type will do";
  if (StartsWithNoCase(line, "Accept-Language:")) return "the languages preferred";
  if (StartsWithNoCase(line, "User-Agent:")) return "the client's name";
  return "a request header line";
}

// Moves from status line to header to body, one received line per call. "HTTP/1.1 200 OK" sets
// greeted_, the empty line after the header sets inBody_, and the next line is explained as the
// body.
std::string Transcript::ExplainHttpReceived(const std::string& line) {
  // Tested first, so that an empty line or one like "Connection:" within the body is not taken for
  // header; only the first body line gets an explanation.
  if (inBody_) {
    if (bodyShown_) return "";
    bodyShown_ = true;
    return "the body: its lines run together, their line ends dropped";
  }
  if (!greeted_) {
    greeted_ = true;
    if (!StartsWith(line, "HTTP/")) return "not a status line: the client reads on all the same";
    return "status line: version, code, reason (RFC 9112 4); the client does not judge it";
  }
  if (line.empty()) {
    inBody_ = true;
    return "an empty line ends the header (RFC 9112 2.1); the body follows";
  }
  if (StartsWithNoCase(line, "Content-Length:"))
    return "the body's size in bytes (RFC 9110 8.6): the body ends there";
  if (StartsWithNoCase(line, "Transfer-Encoding:"))
    return "the client does not decode it: the body comes as it crosses, until the close";
  if (StartsWithNoCase(line, "Connection:")) return "whether the server keeps the connection open";
  return "a header field (RFC 9110 5)";
}

}  // namespace telwire
