#include "HttpCommand.h"

#include <telwire/HttpTransfer.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Delivery.h"
#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"
#include "OutputFile.h"

namespace telwire::cli {
namespace {

// RFC 9110 5.1, 5.5: "Name: value"; an empty value removes the library's own field.
HttpField HeaderField(const std::string& line) {
  RefuseLineBreaks(line, "the -H line");
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0)
    throw UsageError("the -H line \"" + line + "\" is not \"Name: value\"");
  const std::size_t start = line.find_first_not_of(" \t", colon + 1);
  return {line.substr(0, colon), start == std::string::npos ? "" : line.substr(start)};
}

// -d TEXT, or -d @FILE (the file's bytes as they are), or -d @- (standard input).
std::string PostBody(const std::string& data) {
  if (data.empty() || data[0] != '@') return data;
  const std::string path = data.substr(1);
  LocalFile file = path == "-" ? LocalFile::StandardInput() : LocalFile::OpenForReading(path);
  return file.ReadAll();
}

bool HasField(const std::vector<HttpField>& fields, const std::string& name) {
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  for (const HttpField& field : fields)
    if (lower(field.name) == lower(name)) return true;
  return false;
}

// -O: the last segment of the URL's path, percent-decoded, as curl names the file.
std::string RemoteName(const Url& url) {
  const std::string path = url.path.substr(0, url.path.find('?'));
  const std::string name = DecodedName(path.substr(path.find_last_of('/')));
  if (name.empty() || name == "." || name == "..")
    throw UsageError("-O: the URL's path ends in no file name");
  return name;
}

// The status line and the field lines, each with CR LF, and the empty line that ends them.
std::string HeaderText(const HttpResponse& response) {
  std::string text = response.statusLine + "\r\n";
  for (const std::string& field : response.fields) text += field + "\r\n";
  return text + "\r\n";
}

std::int64_t ContentLength(const HttpResponse& response) {
  const auto value = FieldValue(response, "Content-Length");
  if (!value || value->empty() || value->size() > 18 ||
      value->find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoll(*value);
}

// The URL whose server the failure is about: after redirects, the last one tried.
Url FailedUrl(const Url& asked, const HttpResponse& response) {
  if (response.redirects == 0 || response.url.empty()) return asked;
  return ParseUrl(response.url, {{"http", 80}, {"https", 443}});
}

// The request the options ask for: the method (-I, -d), the fields (-H, -A), the body and its
// type, the redirects (-L) and what TLS trusts.
HttpRequest RequestFor(const Arguments& arguments, const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.method = arguments.Has("head") ? HttpMethod::Head : HttpMethod::Get;
  for (const std::string& line : arguments.Values("header"))
    request.fields.push_back(HeaderField(line));
  if (const auto agent = arguments.Value("user-agent")) {
    RefuseLineBreaks(*agent, "-A");
    request.fields.push_back({"User-Agent", *agent});
  }
  if (const auto data = arguments.Value("data")) {
    if (request.method == HttpMethod::Head) throw UsageError("-I and -d: a HEAD sends no body");
    std::string posted = PostBody(*data);
    request.method = HttpMethod::Post;
    request.bodyLength = posted.size();
    // The request's body holds the bytes from now on: one copy of them, however large.
    request.body = BodyFromBytes(std::move(posted));
    // curl's default for -d, which a -H line may replace.
    if (!HasField(request.fields, "Content-Type"))
      request.fields.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  }
  request.followRedirects = arguments.Has("location");
  request.tls = TlsFor(arguments);
  return request;
}

void RunGet(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  const std::string text = arguments.Positional()[0];
  const Url url = ParseUrl(text, {{"http", 80}, {"https", 443}});
  if (!url.user.empty()) throw UsageError("an " + url.scheme + ":// URL takes no user name");
  const HttpRequest request = RequestFor(arguments, text);

  if (arguments.Has("output") && arguments.Has("remote-name"))
    throw UsageError("-o and -O: one name for the output");
  const std::string outputName =
      arguments.Has("remote-name") ? RemoteName(url) : arguments.Value("output").value_or("-");
  // Made before the server is reached: an output that cannot be written ends the command here.
  OutputFile out(outputName);
  const auto dumpName = arguments.Value("dump-header");
  std::unique_ptr<OutputFile> dump;
  if (dumpName && *dumpName != outputName) dump = std::make_unique<OutputFile>(*dumpName);
  OutputFile* const headerTarget = dump ? dump.get() : dumpName ? &out : nullptr;
  // -i and -I put the header where the body goes, before it.
  const bool headerWithBody = arguments.Has("include") || request.method == HttpMethod::Head;

  HttpResponse response;
  bool headerWritten = false;
  const auto writeHeader = [&] {
    if (headerWritten || response.statusLine.empty()) return;
    headerWritten = true;
    const std::string header = HeaderText(response);
    if (headerTarget) headerTarget->Write(header);
    if (headerWithBody && headerTarget != &out) out.Write(header);
  };
  const bool failEarly = arguments.Has("fail");
  Delivery delivery(out, ShowsProgress(arguments), [&] { return ContentLength(response); });
  const ByteSink body = delivery.Sink();
  Outcome outcome;
  std::optional<Failure> headerFailure;  // stops the transfer, and is told after it
  {
    const DialogueTrace trace(TranscriptProtocol::Http, arguments);
    outcome = TransferPage(request, response, [&](std::string_view bytes) {
      // -f: an answer of 400 or more is no page; nothing of it is kept.
      if (failEarly && response.status >= 400) return true;
      try {
        writeHeader();
      } catch (const Failure& failure) {
        headerFailure = failure;
        return false;
      }
      return body(bytes);
    });
  }
  delivery.Finish();
  if (headerFailure) throw *headerFailure;
  const bool httpError = response.status >= 400;
  if (!outcome && !(outcome.kind == OutcomeKind::RefusedByServer && httpError))
    throw StepFailure(outcome, FailedUrl(url, response), "the page");
  if (httpError && failEarly)
    throw Failure(ExitStatus::Refused, "the server answered \"" + response.statusLine + "\"");
  writeHeader();
  // As curl does without -f, an answer of 400 or more is a page like any other.
  if (dump) dump->Commit();
  out.Commit();
}

}  // namespace

Command GetCommand() {
  return {"get", "get URL",
          "Fetches URL (http://host[:port]/path, or https:// over verified TLS) with an\n"
          "HTTP/1.1 GET and writes the body, byte for byte as sent, to standard output. Like\n"
          "curl, an answer of 400 or more is written as any other unless -f is given.\n",
          WithCommonOptions({
              {"output", 'o', "FILE",
               "write the body to FILE (\"-\": standard output); it takes FILE's\n"
               "place only once it has come whole"},
              {"remote-name", 'O', "", "write the body to the file the URL's last segment names"},
              {"include", 'i', "", "write the response's header before the body"},
              {"dump-header", 'D', "FILE", "write the response's header to FILE"},
              {"head", 'I', "", "ask with HEAD: the header only"},
              {"location", 'L', "", "follow redirects (at most 10)"},
              {"fail", 'f', "", "an answer of 400 or more writes nothing and ends with status 5"},
              {"header", 'H', "LINE",
               "send the field \"Name: value\" (any number of times); one of a\n"
               "field's own name replaces it (Host, User-Agent, Accept), \"Name:\"\n"
               "removes it",
               true},
              {"user-agent", 'A', "TEXT", "send TEXT as the User-Agent"},
              {"data", 'd', "DATA",
               "POST DATA (\"@FILE\": the file's bytes as they are, \"@-\":\n"
               "standard input)"},
          }),
          RunGet};
}

}  // namespace telwire::cli
