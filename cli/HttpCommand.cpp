#include "HttpCommand.h"

#include <telwire/HttpSock.h>

#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"

namespace telwire::cli {
namespace {

void RunGet(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  const Url url = ParseUrl(arguments.Positional()[0], {{"http", 80}, {"https", 443}});
  if (url.scheme == "https") NoTlsInThisBuild("https://");
  if (!url.user.empty()) throw UsageError("an http:// URL takes no user name");
  RequireClientPort(url, 80, "HTTP");
  const std::string path = url.path.empty() ? "/" : url.path;
  const std::string extraLine = arguments.Value("header").value_or("");
  RefuseLineBreaks(extraLine, "the -H line");

  std::string header = extraLine, body;
  {
    const DialogueTrace trace(TranscriptProtocol::Http, arguments.Has("trace"));
    FetchPage(url.host, path, header, body);
  }
  // Without a connection the header keeps what was passed in and the body stays empty.
  if (body.empty() && header == extraLine) {
    throw Failure(ExitStatus::CannotConnect,
                  "no response from " + url.host +
                      ":80 (cannot connect, or the server closed the connection at once)");
  }

  LocalFile out = LocalFile::StandardOutput();
  out.Write(header + "\n");
  if (const auto file = arguments.Value("output")) {
    LocalFile saved = LocalFile::Create(*file);
    saved.Write(body);
    saved.Close();
  } else {
    out.Write(body + "\n");
  }
  const int status = StatusCode(header);
  if (status >= 400)
    throw Failure(ExitStatus::Refused, "the server answered with status " + std::to_string(status));
}

}  // namespace

int StatusCode(const std::string& header) {
  // RFC 9112 4: "HTTP/" version, a blank, three digits.
  if (header.compare(0, 5, "HTTP/") != 0) return -1;
  const std::size_t blank = header.find(' ');
  if (blank == std::string::npos || blank + 4 > header.size()) return -1;
  int code = 0;
  for (std::size_t i = blank + 1; i < blank + 4; ++i) {
    if (header[i] < '0' || header[i] > '9') return -1;
    code = code * 10 + (header[i] - '0');
  }
  return code;
}

Command GetCommand() {
  return {"get",
          "get URL [-o FILE] [-H LINE]",
          "Fetches URL (http://host[:80]/path) with an HTTP/1.0 GET and writes the response\n"
          "header (its lines run together, as the library returns them), a line break and\n"
          "the body to standard output. A status of 400 or more ends with status 5.\n"
          "\n"
          "  -o, --output FILE   write the body to FILE instead (the header still goes out)\n"
          "  -H, --header LINE   send LINE as one more request line\n"
          "  --trace             explain the dialogue on standard error as it happens\n",
          {{"output", 'o', true}, {"header", 'H', true}, {"trace", 0, false}, {"cacert", 0, true}},
          RunGet};
}

}  // namespace telwire::cli
