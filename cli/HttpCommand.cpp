#include "HttpCommand.h"

#include <telwire/CommandDialogue.h>
#include <telwire/HttpSock.h>

#include <memory>

#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"
#include "OutputFile.h"

namespace telwire::cli {
namespace {

void RunGet(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  const Url url = ParseUrl(arguments.Positional()[0], {{"http", 80}, {"https", 443}});
  const bool secure = url.scheme == "https";
  if (!url.user.empty()) throw UsageError("an " + url.scheme + ":// URL takes no user name");
  RequireClientPort(url, secure ? 443 : 80, secure ? "HTTPS" : "HTTP");
  const std::string path = url.path.empty() ? "/" : url.path;
  const std::string extraLine = arguments.Value("header").value_or("");
  RefuseLineBreaks(extraLine, "the -H line");
  const TlsOptions tls = TlsFor(arguments);
  const auto file = arguments.Value("output");
  // Made before the server is reached: an output that cannot be written ends the command here.
  std::unique_ptr<OutputFile> saved = file ? std::make_unique<OutputFile>(*file) : nullptr;

  // The fetches name an IPv6 host within its brackets in the Host line (RFC 9110 7.2).
  const std::string host = HostInUrl(url);
  std::string header = extraLine, body, failure;
  {
    const DialogueTrace trace(TranscriptProtocol::Http, arguments);
    if (!secure)
      FetchPage(host, path, header, body);
    else if (!FetchSecurePage(host, path, header, body, tls))
      failure = HttpLastFailure();
  }
  // Without an exchange the header keeps what was passed in and the body stays empty.
  const std::string where = Endpoint(url);
  if (body.empty() && header == extraLine) {
    if (!secure)
      throw Failure(ExitStatus::CannotConnect,
                    "no response from " + where +
                        " (cannot connect, or the server closed the connection at once)");
    if (failure == "Server not found")
      throw Failure(ExitStatus::CannotConnect, "cannot connect to " + where + " (" + failure + ")");
    if (!failure.empty()) throw NoSecureConnection(failure);
  }

  LocalFile out = LocalFile::StandardOutput();
  out.Write(header + "\n");
  if (!saved) out.Write(body + "\n");
  // What came is shown; a page cut short (no close_notify, short of its length) still fails.
  if (!failure.empty())
    throw Failure(failure == kTooMuchReply ? ExitStatus::Refused : ExitStatus::Broken,
                  "the page did not come whole: " + failure);
  const int status = StatusCode(header);
  if (status >= 400)
    throw Failure(ExitStatus::Refused, "the server answered with status " + std::to_string(status));
  if (saved) {
    saved->Write(body);
    saved->Commit();
  }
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
  return {"get", "get URL",
          "Fetches URL (http://host[:80]/path, or https://host[:443]/path over verified TLS)\n"
          "with an HTTP/1.0 GET and writes the response header (its lines run together, as the\n"
          "library returns them), a line break and the body to standard output. A status of\n"
          "400 or more ends with status 5.\n",
          WithCommonOptions({{"output", 'o', "FILE",
                              "write the body to FILE instead (the header still goes out)"},
                             {"header", 'H', "LINE", "send LINE as one more request line"}}),
          RunGet};
}

}  // namespace telwire::cli
