// The transcript of an HTTP page fetch.
#include <algorithm>
#include <utility>

#include "common/TranscriptText.h"
#include "telwire/Transcript.h"

namespace telwire {

using namespace transcript;

namespace {

// A field's name in upper case, blanks before its colon dropped; empty for no field.
std::string FieldName(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return "";
  const std::size_t end = line.find_last_not_of(" \t", colon - (colon > 0 ? 1 : 0));
  return colon == 0 || end == std::string::npos ? "" : UpperCased(line.substr(0, end + 1));
}

// Where a field's value starts: past the colon and the blanks after it.
std::size_t ValueStart(const std::string& line) {
  const std::size_t value = line.find_first_not_of(" \t", line.find(':') + 1);
  return value == std::string::npos ? line.size() : value;
}

// Credentials (RFC 9110 11.4): the scheme stays, whatever follows it is masked.
std::string MaskedCredentials(const std::string& value) {
  const std::size_t blank = value.find(' ');
  if (blank == std::string::npos) return kMask;
  return value.substr(0, blank + 1) + kMask;
}

// Each name=value pair of a cookie list ("; " between them, RFC 6265 4.2.1) with its value
// masked; with attributes, only the first pair is a cookie and the rest stay (4.1.1).
std::string MaskedCookies(const std::string& value, bool attributesFollow) {
  std::string masked;
  for (std::size_t start = 0, pair = 0; start <= value.size(); ++pair) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    const std::string piece = value.substr(start, end - start);
    const std::size_t equals = piece.find('=');
    if (attributesFollow && pair > 0) {
      masked += piece;
    } else {
      const std::size_t kept =
          equals != std::string::npos ? equals + 1 : piece.find_first_not_of(' ');
      masked += piece.substr(0, std::min(kept, piece.size())) + kMask;
    }
    if (end == value.size()) break;
    masked += ';';
    start = end + 1;
  }
  return masked;
}

// The fields that carry a secret of the user's: their values are masked where the line is
// shown, as a password is, with what they are.
struct SecretField {
  const char* name;
  std::string (*mask)(const std::string& value);
  const char* why;
};

const SecretField kSecretFields[] = {
    {"AUTHORIZATION", MaskedCredentials, "credentials, masked here (RFC 9110 11.6.2)"},
    {"PROXY-AUTHORIZATION", MaskedCredentials,
     "credentials for the proxy, masked here (RFC 9110 11.7.2)"},
    {"COOKIE", [](const std::string& value) { return MaskedCookies(value, false); },
     "the cookies, their values masked here (RFC 6265 5.4)"},
    {"SET-COOKIE", [](const std::string& value) { return MaskedCookies(value, true); },
     "a cookie the server sets, its value masked here (RFC 6265 4.1)"},
};

// Masks the line when it is a secret field; its explanation then, else empty.
std::string MaskSecretField(std::string& line) {
  const std::string name = FieldName(line);
  for (const SecretField& field : kSecretFields) {
    if (name != field.name) continue;
    const std::size_t value = ValueStart(line);
    line = line.substr(0, value) + field.mask(line.substr(value));
    return field.why;
  }
  return "";
}

}  // namespace

// What the engine tells: which reading a request's answer gets (the face's HTTP/1.1, the
// demonstration client's HTTP/1.0), each hop of a redirect afresh; an interim answer; how the
// body is framed. A trace without notes is followed by the HTTP/1.0 client's shape.
std::vector<std::string> Transcript::ExplainHttpNote(const TraceEvent& event) {
  switch (event.note) {
    case TraceNote::HttpRequest:
      http10_ = event.text == "HTTP/1.0";
      requestLine_ = true;
      greeted_ = inBody_ = bodyShown_ = false;
      return {};
    case TraceNote::HttpInterim:
      greeted_ = false;
      return {"* an interim answer (" + std::to_string(event.number) +
              ", RFC 9110 15.2): the final answer follows"};
    case TraceNote::HttpBody: return {ExplainHttpBody(event)};
    default: return {};
  }
}

std::string Transcript::ExplainHttpBody(const TraceEvent& event) {
  if (event.text == "none") return "* the answer has no body (RFC 9112 6.3)";
  inBody_ = true;
  if (event.text == "chunked")
    return "* the body comes in chunks, each after its size in hexadecimal, the last of size 0 "
           "(RFC 9112 7.1)";
  if (event.text == "length")
    return "* the body ends after " + std::to_string(event.number) +
           " bytes, its Content-Length (RFC 9112 6.3)" +
           (http10_ ? ", not at the server's close: the connection was asked to stay open" : "");
  return std::string("* the body ends at the server's close (") +
         (http10_ ? "RFC 1945 7.2.2" : "RFC 9112 6.3: nothing else frames it") + ")";
}

std::string Transcript::ExplainHttpSent(std::string& line) {
  if (std::string why = MaskSecretField(line); !why.empty()) return why;
  const bool http11 = told_ && !http10_;
  if (told_ ? std::exchange(requestLine_, false) : StartsWith(line, "GET "))
    return http11 ? "request line: method, target, version (RFC 9112 3)"
                  : "request line: method, target, version (RFC 1945 5.1)";
  if (line.empty())
    return http11 ? "an empty line ends the request's header (RFC 9112 2.1); the answer follows"
                  : "an empty line ends the request (RFC 1945 4.1); the response follows";
  if (StartsWithNoCase(line, "Host:"))
    return "the server's name, for servers that host several (RFC 9112 3.2)";
  if (StartsWithNoCase(line, "Connection: Keep-Alive"))
    return "asks to keep the connection open: the body then ends at its Content-Length";
  if (http11 && StartsWithNoCase(line, "Connection: close"))
    return "asks the server to close the connection after its answer (RFC 9112 9.6)";
  if (StartsWithNoCase(line, "Accept:")) return "any media type will do";
  if (StartsWithNoCase(line, "Accept-Language:")) return "the languages preferred";
  if (StartsWithNoCase(line, "User-Agent:")) return "the client's name";
  return "a request header line";
}

std::string Transcript::ExplainHttpReceived(std::string& line) {
  const bool http11 = told_ && !http10_;
  if (inBody_) {
    // The lines of a body the face reads are those of the chunked framing; the HTTP/1.0
    // client tells the body's lines as it keeps them.
    if (http11) return "the chunked framing: a chunk's size, a chunk's end or the trailer";
    if (bodyShown_) return "";
    bodyShown_ = true;
    return "the body: its lines run together, their line ends dropped";
  }
  if (!greeted_) {
    greeted_ = true;
    if (http11) return "status line: version, code, reason (RFC 9112 4)";
    if (!StartsWith(line, "HTTP/")) return "not a status line: the client reads on all the same";
    return "status line: version, code, reason (RFC 9112 4); the client does not judge it";
  }
  if (line.empty()) {
    // With notes the engine says what follows the header; without, the body does.
    if (told_) return "an empty line ends the header (RFC 9112 2.1)";
    inBody_ = true;
    return "an empty line ends the header (RFC 9112 2.1); the body follows";
  }
  if (std::string why = MaskSecretField(line); !why.empty()) return why;
  if (StartsWithNoCase(line, "Content-Length:"))
    return told_ ? "the body's size in bytes (RFC 9110 8.6)"
                 : "the body's size in bytes (RFC 9110 8.6): the body ends there";
  if (StartsWithNoCase(line, "Transfer-Encoding:"))
    return http11  ? "the body's transfer codings (RFC 9112 6.1)"
           : told_ ? "the client decodes no transfer coding (RFC 1945)"
                   : "the client does not decode it: the body comes as it crosses, until the close";
  if (StartsWithNoCase(line, "Connection:")) return "whether the server keeps the connection open";
  return "a header field (RFC 9110 5)";
}

}  // namespace telwire
