#include "HttpCommand.h"

#include <telwire/AsciiText.h>
#include <telwire/HttpSession.h>
#include <telwire/HttpTransfer.h>
#include <telwire/Transcript.h>
#include <telwire/telwire.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CookieFile.h"
#include "Delivery.h"
#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"
#include "OutputFile.h"
#include "Progress.h"
#include "ProxySetting.h"
#include "RateLimit.h"
#include "RequestBody.h"
#include "UserOption.h"
#include "WriteOut.h"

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

// -O: the last segment of the URL's path as it stands (a "%2F" stays those three characters,
// as curl keeps it), which must name a file of the current folder: never one of its own
// entries, a hidden file, or a name holding a control byte.
std::string RemoteName(const Url& url) {
  const std::string path = url.path.substr(0, url.path.find('?'));
  const std::string name = path.substr(path.find_last_of('/') + 1);
  std::string wrong;
  if (name.empty())
    wrong = "ends in no file name";
  else if (name == "." || name == "..")
    wrong = "ends in \"" + name + "\", which names a folder";
  else if (name[0] == '.')
    wrong = "names a hidden file (\"" + name + "\")";
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) wrong = "holds a control character";
  if (!wrong.empty()) throw UsageError("-O: the URL's last segment " + wrong + "; name it with -o");
  return name;
}

// The status line and the field lines, each with CR LF, and the empty line that ends them.
std::string HeadText(const std::string& statusLine, const std::vector<std::string>& fields) {
  std::string text = statusLine + "\r\n";
  for (const std::string& field : fields) text += field + "\r\n";
  return text + "\r\n";
}

// The header of each response of the transfer, the redirects' and answered 401s' first, as
// curl's -i and -D write them.
std::string HeaderText(const HttpResponse& response) {
  std::string text;
  for (const HttpHead& head : response.earlier) text += HeadText(head.statusLine, head.fields);
  return text + HeadText(response.statusLine, response.fields);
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

// RFC 9110 9.1, 5.6.2: a method's name is a token.
bool IsMethodToken(const std::string& name) {
  static const std::string marks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsLetterOrDigit(c) || marks.find(c) != std::string::npos;
  });
}

// -X: any token; the three the library knows by name keep their meaning (a HEAD's answer has
// no body, a POST is never sent again by itself).
void SetMethod(HttpRequest& request, const std::string& name) {
  if (!IsMethodToken(name)) throw UsageError("-X: \"" + name + "\" is not a method's name");
  if (name == "GET" || name == "HEAD" || name == "POST") {
    request.method = name == "GET"    ? HttpMethod::Get
                     : name == "HEAD" ? HttpMethod::Head
                                      : HttpMethod::Post;
    return;
  }
  request.method = HttpMethod::Custom;
  request.methodName = name;
}

// -T FILE: a regular file is streamed from disk, opened again for each time the body goes (a
// 307 or 308 sends it again), its size the Content-Length. Standard input ("-") is read whole
// first: the request's body is framed by Content-Length, which a pipe does not tell.
void SetUpload(HttpRequest& request, const std::string& path) {
  if (path == "-") {
    std::string bytes = LocalFile::StandardInput().ReadAll();
    request.bodyLength = bytes.size();
    request.body = BodyFromBytes(std::move(bytes));
    return;
  }
  const std::int64_t size = LocalFile::OpenOrdinary(path).Size();
  request.bodyLength = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  request.body = LocalFile::Reopening(path, true);
}

// The request the options ask for: the method (-I, -d, -T, -X), the fields (-H, -A), the body and
// its type, the redirects (-L) and what TLS trusts.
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
  SetRequestBody(arguments, request);
  if (const auto range = arguments.Value("range")) {
    if (arguments.Has("continue") || arguments.Has("continue-at"))
      throw UsageError("-r and --continue: --continue asks for a range of its own");
    request.ranges = ParseRanges(*range);
  }
  if (const auto upload = arguments.Value("upload-file")) {
    request.method = HttpMethod::Custom;
    request.methodName = "PUT";
    SetUpload(request, *upload);
  }
  if (const auto method = arguments.Value("request")) SetMethod(request, *method);
  request.followRedirects = arguments.Has("location");
  // --compressed: as curl's, the codings asked for and the body written decoded.
  request.compressed = arguments.Has("compressed");
  if (const auto rate = arguments.Value("limit-rate"))
    request.body = PacedBody(std::move(request.body), ParseRate(*rate));
  request.tls = TlsFor(arguments);
  return request;
}

// An IMF-fixdate (RFC 9110 5.6.7), the form of Last-Modified and of If-Range's date.
std::string HttpDate(std::time_t when) {
  std::tm parts{};
  char text[40];
  if (::gmtime_r(&when, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts) == 0)
    return "";
  return text;
}

// Last-Modified as a time; -1 when there is none, or it is not an IMF-fixdate.
std::time_t LastModified(const HttpResponse& response) {
  const auto value = FieldValue(response, "Last-Modified");
  std::tm parts{};
  if (!value) return -1;
  const char* end = ::strptime(value->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return end != nullptr && *end == '\0' ? ::timegm(&parts) : -1;
}

// "bytes FIRST-LAST/TOTAL" of a 206, or "bytes */TOTAL" of a 416 (RFC 9110 14.4): FIRST, LAST
// and TOTAL, each -1 where the field has "*" or does not say.
struct ContentRange {
  std::int64_t first = -1, last = -1, total = -1;
};
std::optional<ContentRange> ParsedContentRange(const HttpResponse& response) {
  const auto value = FieldValue(response, "Content-Range");
  if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
  const auto number = [](const std::string& text, std::int64_t& into) {
    if (text == "*") return true;
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    into = std::stoll(text);
    return true;
  };
  const std::string text = value->substr(6);
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  ContentRange range;
  const std::string span = text.substr(0, slash);
  const std::size_t dash = span.find('-');
  const bool spanRead =
      span == "*" || (dash != std::string::npos && number(span.substr(0, dash), range.first) &&
                      number(span.substr(dash + 1), range.last));
  if (!spanRead || !number(text.substr(slash + 1), range.total)) return std::nullopt;
  return range;
}

// What the answer to a resumed request does with the part that is there.
enum class Resumption { Append, Restart, Whole };

// 206 adds the rest, which must start where the file ends and reach the end of the server's
// file; 200 is the whole file (the server's file changed since, so If-Range did not hold, or it
// sends no ranges), written from the start; 416 with the file's own size says it is whole.
// Anything else is a refusal, and the part stays as it was.
Resumption JudgedResumption(const HttpResponse& response, std::int64_t have) {
  if (response.status == 200) return Resumption::Restart;
  const auto range = ParsedContentRange(response);
  const std::string field =
      "\"Content-Range: " + FieldValue(response, "Content-Range").value_or("") + "\"";
  if (response.status == 206) {
    if (!range || range->first != have || range->last < range->first ||
        (range->total >= 0 && range->last + 1 != range->total))
      throw Failure(ExitStatus::Refused, "the server answered the resume from byte " +
                                             std::to_string(have) + " with " + field);
    return Resumption::Append;
  }
  if (response.status == 416 && range && range->total >= 0) {
    if (range->total == have) return Resumption::Whole;
    if (range->total < have)
      throw Failure(ExitStatus::LocalFile, "cannot resume: the local file holds " +
                                               std::to_string(have) + " bytes, more than the " +
                                               std::to_string(range->total) +
                                               " of the server's; it is not a part of it");
  }
  throw Failure(ExitStatus::Refused,
                "the server answered the resume with \"" + response.statusLine + "\"");
}

// -m, --connect-timeout: seconds, with a fraction if wanted ("2.5"), as curl takes them.
std::chrono::milliseconds ParseSeconds(const std::string& text, const std::string& what) {
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  const bool digits = !whole.empty() && whole.size() <= 7 &&
                      whole.find_first_not_of("0123456789") == std::string::npos &&
                      fraction.find_first_not_of("0123456789") == std::string::npos;
  if (!digits)
    throw UsageError(what + " \"" + text.substr(0, 40) + "\" is not a number of seconds");
  std::int64_t ms = std::stoll(whole) * 1000;
  for (std::size_t i = 0, scale = 100; i < fraction.size() && i < 3; ++i, scale /= 10)
    ms += (fraction[i] - '0') * static_cast<std::int64_t>(scale);
  if (ms <= 0) throw UsageError(what + " \"" + text + "\" is no time at all");
  return std::chrono::milliseconds(ms);
}

// The socket layer's limits as --connect-timeout and -m ask, set before any transfer starts:
// no single wait may outlast the whole transfer's time.
void SetTimeLimits(const Arguments& arguments) {
  TimeLimits& limits = SocketTimeLimits();
  if (const auto connect = arguments.Value("connect-timeout"))
    limits.connect = ParseSeconds(*connect, "--connect-timeout");
  if (const auto most = arguments.Value("max-time")) {
    const std::chrono::milliseconds whole = ParseSeconds(*most, "-m");
    limits.connect = std::min(limits.connect, whole);
    limits.wait = std::min(limits.wait, whole);
  }
}

// The answers worth asking again for (RFC 9110 15.5.9, 15.6; RFC 6585 4).
bool IsRetryableStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// RFC 9110 10.2.3: Retry-After's delay-seconds or HTTP-date, as seconds from now; nullopt when
// the field is absent or is neither.
std::optional<std::chrono::seconds> RetryAfter(const HttpResponse& response) {
  const auto value = FieldValue(response, "Retry-After");
  if (!value || value->empty()) return std::nullopt;
  if (value->find_first_not_of("0123456789") == std::string::npos)
    return std::chrono::seconds(value->size() > 6 ? 999999 : std::stoll(*value));
  std::tm parts{};
  const char* end = ::strptime(value->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::seconds(std::max<std::int64_t>(0, ::timegm(&parts) - std::time(nullptr)));
}

// The socket layer's limits as they were, given back when the transfer that changes them ends.
class KeptTimeLimits {
 public:
  KeptTimeLimits() : limits_(SocketTimeLimits()) {}
  ~KeptTimeLimits() { SocketTimeLimits() = limits_; }
  KeptTimeLimits(const KeptTimeLimits&) = delete;
  KeptTimeLimits& operator=(const KeptTimeLimits&) = delete;

 private:
  TimeLimits limits_;
};

// A transient answer that --retry asks for again: its page is no part of the output.
struct RetryLater {
  std::optional<std::chrono::seconds> after;
};

// Where one URL's body goes: the -o or -O paired with it ("output" or "remote-name", and -o's
// value), or standard output when none is.
using Target = std::optional<std::pair<std::string, std::string>>;

// Counts a transfer's body bytes on a progress line that several transfers share.
using Counter = std::function<void(std::size_t bytes)>;

// The request's answer into out (and -D's file), on the command's session; a resumed
// request's answer judged first.
void TransferTo(const Arguments& arguments, const HttpRequest& request, HttpSession& session,
                const Url& url, const std::string& outputName, OutputFile& out, bool showProgress,
                const Counter& counted, bool mayRetry, HttpResponse& response) {
  const auto dumpName = arguments.Value("dump-header");
  std::unique_ptr<OutputFile> dump;
  if (dumpName && *dumpName != outputName) dump = std::make_unique<OutputFile>(*dumpName);
  OutputFile* const headerTarget = dump ? dump.get() : dumpName ? &out : nullptr;
  // -i and -I put the header where the body goes, before it.
  const bool headerWithBody = arguments.Has("include") || request.method == HttpMethod::Head;

  bool headerWritten = false;
  const auto writeHeader = [&] {
    if (headerWritten || response.statusLine.empty()) return;
    headerWritten = true;
    const std::string header = HeaderText(response);
    if (headerTarget) headerTarget->Write(header);
    if (headerWithBody && headerTarget != &out) out.Write(header);
  };
  const std::int64_t have = out.Resumed();
  std::optional<Resumption> resumption;
  // Once the answer's header is in, before any of its body is kept.
  const auto judge = [&] {
    if (resumption || response.statusLine.empty()) return;
    resumption = have > 0 ? JudgedResumption(response, have) : Resumption::Restart;
    if (*resumption == Resumption::Restart && have > 0) out.Restart();
    if (response.status < 300) out.KeepModified(LastModified(response));
  };
  const bool failEarly = arguments.Has("fail");
  // A decoded body's size is not the Content-Length of its encoded bytes.
  Delivery delivery(out, showProgress, [&] {
    return request.compressed && response.contentCoding.empty() &&
                   FieldValue(response, "Content-Encoding")
               ? -1
               : ContentLength(response);
  });
  const ByteSink body = delivery.Sink();
  Outcome outcome;
  std::optional<Failure> headerFailure;  // stops the transfer, and is told after it
  // -m: the whole transfer's deadline, checked as the body comes; a transfer alone on its
  // thread also keeps each wait for the body within what is left of it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (const auto most = arguments.Value("max-time"))
    deadline = std::chrono::steady_clock::now() + ParseSeconds(*most, "-m");
  const bool alone = !(arguments.Has("parallel") && arguments.Positional().size() > 1);
  std::optional<KeptTimeLimits> keptLimits;
  if (deadline && alone) keptLimits.emplace();
  bool overTime = false;
  const auto rate = arguments.Value("limit-rate");
  RateLimit pace(rate ? ParseRate(*rate) : 0);
  outcome = session.Transfer(request, response, [&](std::string_view bytes) {
    if (mayRetry && IsRetryableStatus(response.status)) return true;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        overTime = true;
        return false;
      }
      // The body's waits end where the deadline is: any byte keeps the connection going
      // until then (a byte's arrival starts the low-speed window again), none past it.
      if (alone) {
        SocketTimeLimits().lowSpeedTime = left;
        SocketTimeLimits().lowSpeedBytes = 1;
      }
    }
    // -f: an answer of 400 or more is no page; nothing of it is kept.
    if (failEarly && response.status >= 400) return true;
    try {
      judge();
      writeHeader();
    } catch (const Failure& failure) {
      headerFailure = failure;
      return false;
    }
    // A 416 to a part that is whole: its page is no part of the file.
    if (resumption == Resumption::Whole) return true;
    if (counted) counted(bytes.size());
    pace.Pace(bytes.size());
    return body(bytes);
  });
  delivery.Finish();
  // As curl does, the whole page is written; it is said not to be the part asked for.
  if (!request.ranges.empty() && response.status == 200 && !arguments.Has("silent"))
    std::cerr << "telwire get: the server ignored -r and sent the whole page (200)\n";
  if (mayRetry && IsRetryableStatus(response.status)) throw RetryLater{RetryAfter(response)};
  // A wait cut at the deadline ends a moment before it: the body's last bytes came just before
  // what was left was reckoned.
  const bool cutAtDeadline =
      deadline && (outcome.kind == OutcomeKind::TimedOut || outcome.kind == OutcomeKind::TooSlow) &&
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= *deadline;
  if (overTime || cutAtDeadline)
    throw Failure(ExitStatus::Broken,
                  "the transfer took more than the " + *arguments.Value("max-time") + " s of -m");
  if (headerFailure) throw *headerFailure;
  // An answer with no body judged now.
  if (have > 0 && (outcome || outcome.kind == OutcomeKind::RefusedByServer)) judge();
  const bool whole = resumption == Resumption::Whole;
  const bool httpError = response.status >= 400 && !whole;
  if (!outcome && !(outcome.kind == OutcomeKind::RefusedByServer && (httpError || whole)))
    throw StepFailure(outcome, FailedUrl(url, response), "the page");
  if (httpError && failEarly)
    throw Failure(ExitStatus::Refused, std::string(outcome.message.rfind("The proxy", 0) == 0
                                                       ? "the proxy answered \""
                                                       : "the server answered \"") +
                                           response.statusLine + "\"");
  if (resumption == Resumption::Append) {
    const std::int64_t total = ParsedContentRange(response)->total;
    if (total >= 0 && out.Size() != total)
      throw Failure(ExitStatus::Refused, "the server's rest ended at byte " +
                                             std::to_string(out.Size()) + " of the " +
                                             std::to_string(total) + " its Content-Range gave");
  }
  writeHeader();
  if (request.compressed && !response.contentCoding.empty() && !arguments.Has("silent"))
    std::cerr << "telwire get: the body's coding " << response.contentCoding
              << " is not undone here; it is written as it came\n";
  // As curl does without -f, an answer of 400 or more is a page like any other.
  if (dump) dump->Commit();
  out.Commit();
}

// One URL of the command, on the command's session: its output made (or the part it resumes
// opened) before the server is reached.
void GetInto(const Arguments& arguments, const HttpRequest& asked, HttpSession& session,
             const std::string& text, const Target& target, bool showProgress,
             const Counter& counted, bool mayRetry, HttpResponse& response) {
  const Url url = ParseUrl(text, {{"http", 80}, {"https", 443}});
  if (!url.user.empty() && url.user != asked.login.user)
    throw UsageError("one login for the command: the URL's user " + url.user + " is not " +
                     (asked.login.user.empty() ? "the first URL's" : asked.login.user));
  HttpRequest request = asked;
  request.url = text;
  // As curl does: -T to a URL whose path ends in "/" puts the file under its own name there.
  if (const auto upload = arguments.Value("upload-file");
      upload && *upload != "-" && url.path.find('?') == std::string::npos && !url.path.empty() &&
      url.path.back() == '/')
    request.url = text + upload->substr(upload->find_last_of('/') + 1);

  const std::string outputName = !target                          ? "-"
                                 : target->first == "remote-name" ? RemoteName(url)
                                                                  : target->second;
  // curl's "-C -": where the file ends, as for fetch.
  if (const auto at = arguments.Value("continue-at"); at && *at != "-")
    throw UsageError("-C takes \"-\" (resume where FILE ends), as --continue does");
  const bool resuming = arguments.Has("continue") || arguments.Has("continue-at");
  if (resuming && outputName == "-") throw UsageError("--continue needs -o FILE or -O");
  if (resuming && (request.method != HttpMethod::Get || arguments.Has("include")))
    throw UsageError("--continue resumes a GET's body: not with -I, -i or -d");
  // The part on disk is decoded bytes, and a server's range counts encoded ones.
  if (resuming && request.compressed)
    throw UsageError(
        "--continue resumes the bytes as the server keeps them: not with --compressed");
  // Made before the server is reached: an output that cannot be written ends the command here.
  const std::unique_ptr<OutputFile> out =
      resuming ? OutputFile::Resuming(outputName)
               : std::make_unique<OutputFile>(outputName, OutputFile::Leftover::KeptAsPart);
  try {
    const std::int64_t have = out->Resumed();
    if (have > 0) {
      // RFC 9110 14.2, 13.1.5: the rest, if the server's file is still the one whose time of
      // change the part keeps; else the whole file.
      request.fields.push_back({"Range", "bytes=" + std::to_string(have) + "-"});
      request.fields.push_back({"If-Range", HttpDate(out->ResumedModified())});
    }
    TransferTo(arguments, request, session, url, outputName, *out, showProgress, counted, mayRetry,
               response);
  } catch (const Failure& failure) {
    throw out->Telling(failure);
  }
}

// What -w tells of one URL's transfer, and of its failure if it failed.
TransferFacts FactsOf(const HttpRequest& asked, const std::string& text,
                      const HttpResponse& response, std::chrono::steady_clock::time_point started,
                      const Failure* failure) {
  TransferFacts facts;
  facts.httpCode = response.status;
  facts.downloaded = response.bodyBytes;
  // The body went once the server answered (a 303 that drops it still had it once).
  if (asked.body && !response.statusLine.empty()) facts.uploaded = asked.bodyLength;
  facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  facts.connectSeconds = response.connectSeconds;
  facts.secureSeconds = response.secureSeconds;
  facts.headerSeconds = response.headerSeconds;
  facts.fields = response.fields;
  facts.url = response.url.empty() ? text : response.url;
  facts.redirects = response.redirects;
  facts.contentType = FieldValue(response, "Content-Type").value_or("");
  if (failure) {
    facts.exitCode = static_cast<int>(failure->status());
    facts.error = failure->what();
  }
  return facts;
}

// Whether --retry asks again after this failure: one that reached no server, for any request;
// one after the request went (a time-out, a broken connection), only for an idempotent one;
// with --retry-all-errors, any.
bool IsTransient(const Failure& failure, bool idempotent, bool allErrors) {
  // --retry-all-errors: any failure but a command line that cannot work.
  if (allErrors) return failure.status() != ExitStatus::Usage;
  switch (failure.status()) {
    case ExitStatus::CannotConnect:
    case ExitStatus::ConnectTimedOut: return true;
    case ExitStatus::Broken: return idempotent;
    default: return false;
  }
}

// GetInto, asked again by --retry N after a transient failure, 1 s later, then 2 s, 4 s...
// (or the Retry-After of the answer), at most 60 s; -w's line after the last attempt, whether
// it failed or not.
void GetOne(const Arguments& arguments, const HttpRequest& asked, HttpSession& session,
            const std::string& text, const Target& target, bool showProgress,
            const WriteOut* writeOut, const Counter& counted = {}) {
  const auto retry = arguments.Value("retry");
  const int retries = retry ? static_cast<int>(ParseNumber(*retry, "--retry", 0, 1000)) : 0;
  const bool allErrors = arguments.Has("retry-all-errors");
  // With --retry-all-errors a request is sent again whatever its method, as curl does.
  const bool idempotent = allErrors || IsIdempotent(asked.method, asked.methodName);
  constexpr std::chrono::seconds kLongestPause{60};
  for (int attempt = 0;; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    HttpResponse response;
    std::optional<std::chrono::seconds> after;
    std::string why;
    try {
      GetInto(arguments, asked, session, text, target, showProgress, counted,
              attempt < retries && idempotent, response);
      if (writeOut) writeOut->Write(FactsOf(asked, text, response, started, nullptr));
      return;
    } catch (const RetryLater& later) {
      after = later.after;
      why = "the server answered \"" + response.statusLine + "\"";
    } catch (const Failure& failure) {
      if (attempt >= retries || !IsTransient(failure, idempotent, allErrors)) {
        if (writeOut) writeOut->Write(FactsOf(asked, text, response, started, &failure));
        throw;
      }
      why = failure.what();
    }
    const std::chrono::seconds pause =
        std::min(after.value_or(std::chrono::seconds(1 << std::min(attempt, 6))), kLongestPause);
    if (!arguments.Has("silent"))
      std::cerr << "telwire get: " << VisibleBytes(BoundedMessage(why)) << "; again in "
                << pause.count() << " s (" << retries - attempt << " more)\n";
    std::this_thread::sleep_for(pause);
  }
}

// The failures of a command of several URLs: each told on standard error as it happens, the
// command's status that of the first URL in the command's order that failed.
class Failures {
 public:
  explicit Failures(std::size_t urls) : failed_(urls) {}
  void Note(std::size_t index, const std::string& url, const Failure& failure) {
    const std::lock_guard lock(mutex_);
    std::cerr << "telwire get: " << VisibleBytes(url.substr(0, 200)) << ": "
              << VisibleBytes(failure.what()) << "\n";
    failed_[index] = failure.status();
  }
  void ThrowAny() const {
    std::size_t count = 0;
    std::optional<ExitStatus> first;
    for (const auto& status : failed_) {
      if (!status) continue;
      ++count;
      if (!first) first = status;
    }
    if (first)
      throw Failure(
          *first, std::to_string(count) + " of " + std::to_string(failed_.size()) + " URLs failed");
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<ExitStatus>> failed_;
};

// GetOne, with any failure noted rather than thrown.
void GetNoting(const Arguments& arguments, const HttpRequest& asked, HttpSession& session,
               const std::string& url, const Target& target, bool showProgress,
               const WriteOut* writeOut, std::size_t index, Failures& failures,
               const Counter& counted = {}) {
  try {
    GetOne(arguments, asked, session, url, target, showProgress, writeOut, counted);
  } catch (const Failure& failure) {
    failures.Note(index, url, failure);
  } catch (const std::exception& error) {
    failures.Note(index, url, Failure(ExitStatus::Internal, error.what()));
  }
}

// get URL... : every URL over one session, one after another, or with -Z side by side on
// threads of their own (each on a connection of its own), at most --parallel-max at once.
void RunGet(const Arguments& arguments) {
  const std::vector<std::string>& urls = arguments.Positional();
  if (urls.empty()) throw UsageError("missing URL");
  // As curl pairs them: the first -o or -O with the first URL, and so on.
  const auto targets = arguments.InOrder({"output", "remote-name"});
  if (targets.size() > urls.size())
    throw UsageError(urls.size() == 1 ? "-o and -O: one name for the output"
                                      : std::to_string(targets.size()) + " of -o and -O for " +
                                            std::to_string(urls.size()) + " URLs");
  if (urls.size() > 1 && arguments.Has("dump-header"))
    throw UsageError("-D with several URLs: one header file takes one URL's header");
  const bool parallel = arguments.Has("parallel") && urls.size() > 1;
  if (parallel && urls.size() > targets.size() + 1)
    throw UsageError("-Z: the bodies would mix on standard output; give each URL its -o or -O");
  const std::size_t most = static_cast<std::size_t>(
      ParseNumber(arguments.Value("parallel-max").value_or("50"), "--parallel-max", 1, 300));
  const auto targetOf = [&](std::size_t i) {
    return i < targets.size() ? Target(targets[i]) : Target();
  };

  // One URL is one connection that the server is asked to close, as TransferPage's.
  // A URL that cannot be used is told before anything else; then the options' request, made
  // once: a body from standard input goes to every URL.
  for (const std::string& url : urls) ParseUrl(url, {{"http", 80}, {"https", 443}});
  std::optional<WriteOut> written;
  if (const auto format = arguments.Value("write-out")) written = WriteOut::FromOption(*format);
  const WriteOut* const writeOut = written ? &*written : nullptr;
  HttpRequest asked = RequestFor(arguments, "");
  const ProxyChoice proxy = ProxyFor(arguments, urls[0]);
  asked.proxy = proxy.proxy;
  const Url first = ParseUrl(urls[0], {{"http", 80}, {"https", 443}});
  Secret password;
  asked.login.user = UserFor(arguments, first);
  if (!asked.login.user.empty()) {
    password = LoginPassword(asked.login.user, HostInUrl(first));
    asked.login.password = password.text();
    asked.login.basicInTheClear = arguments.Has("plain-auth");
  }
  const CookieChoice cookies = CookiesFor(arguments);
  asked.cookies = cookies.jar;
  if (!cookies.literal.empty()) asked.fields.push_back({"Cookie", cookies.literal});
  CookieFileSaver cookieFile(cookies);
  HttpSession session(urls.size() == 1 ? HttpSessionLimits{0, 0, {}} : HttpSessionLimits{});
  const DialogueTrace trace(TranscriptProtocol::Http, arguments);
  SetTimeLimits(arguments);
  if (urls.size() == 1) {
    GetOne(arguments, asked, session, urls[0], targetOf(0), ShowsProgress(arguments), writeOut);
    cookieFile.Save();
    return;
  }
  Failures failures(urls.size());
  if (!parallel) {
    for (std::size_t i = 0; i < urls.size(); ++i)
      GetNoting(arguments, asked, session, urls[i], targetOf(i), ShowsProgress(arguments), writeOut,
                i, failures);
  } else {
    // Transfers side by side share one progress line: the bytes of all of them, and the rate.
    std::mutex progressing;
    Progress progress(-1, STDERR_FILENO, ShowsProgress(arguments));
    const Counter counted = [&](std::size_t bytes) {
      const std::lock_guard lock(progressing);
      progress.Advance(static_cast<std::int64_t>(bytes));
    };
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < std::min(most, urls.size()); ++w)
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < urls.size();)
          GetNoting(arguments, asked, session, urls[i], targetOf(i), false, writeOut, i, failures,
                    counted);
      });
    for (std::thread& worker : workers) worker.join();
    progress.Finish();
  }
  cookieFile.Save();
  failures.ThrowAny();
}

}  // namespace

Command GetCommand() {
  return {
      "get", "get URL...",
      "Fetches URL (http://host[:port]/path, or https:// over verified TLS) with an\n"
      "HTTP/1.1 GET and writes the body, byte for byte as sent, to standard output. Like\n"
      "curl, an answer of 400 or more is written as any other unless -f is given.\n"
      "Several URLs go over one session, which keeps each connection for the next URL\n"
      "to the same server; each takes the -o or -O given in its place (the first URL the\n"
      "first of them), and those without one go to standard output. A URL that fails\n"
      "is told and the others go on; the status is that of the first that failed.\n",
      WithCommonOptions(WithProxyOptions({
          {"output", 'o', "FILE",
           "write the body to FILE (\"-\": standard output); it takes FILE's\n"
           "place only once it has come whole (one for each URL, in order)",
           true, ValueKind::File},
          {"remote-name",
           'O',
           "",
           "write the body to the file of the current folder that the URL's\n"
           "last segment names, as it stands (no hidden name, no \"..\")",
           true,
           ValueKind::Text,
           {},
           "The segment stays as it stands in the URL (\"%2F\" stays three characters). One\n"
           "that is empty, \".\" or \"..\", begins with \".\" or holds a control character is\n"
           "refused (status 2)."},
          {"continue",
           0,
           "",
           "resume: FILE.part (or FILE) of -o or -O keeps what it holds, and\n"
           "only the rest is asked for (Range), if the server's file is still\n"
           "the same (If-Range); else the whole file comes again",
           false,
           ValueKind::Text,
           {},
           "If-Range carries the part's time of change, which is the server's Last-Modified;\n"
           "a rest that does not start where the part ends fails."},
          {"continue-at", 'C', "-", "curl's form of --continue"},
          {"parallel", 'Z', "", "fetch the URLs side by side, each on a connection of its own"},
          {"parallel-max", 0, "N", "with -Z, at most N at once (1 to 300; 50 unless given)"},
          {"include", 'i', "", "write the response's header before the body"},
          {"dump-header", 'D', "FILE", "write the response's header to FILE", false,
           ValueKind::File},
          {"head",
           'I',
           "",
           "ask with HEAD: the header only",
           false,
           ValueKind::Text,
           {{"data", "a HEAD sends no body"}}},
          {"location",
           'L',
           "",
           "follow redirects (at most 10)",
           false,
           ValueKind::Text,
           {},
           "301, 302 and 303 turn a POST into a GET, 307 and 308 keep it; an Authorization\n"
           "or Cookie field is dropped when the host changes; https to http is refused"},
          {"compressed",
           0,
           "",
           "ask for a compressed body (gzip, deflate, br, zstd) and write it\n"
           "decoded",
           false,
           ValueKind::Text,
           {},
           "Accept-Encoding offers the four codings, which a -H line may replace; the body is\n"
           "decoded as it comes, several codings in a row too. A coding broken or cut short\n"
           "ends with status 12, a body that decodes to more than 1 GiB (a decompression\n"
           "bomb) with status 5. A body in another coding, or a 206's part, is written as it\n"
           "came, and said so (but with -s). -i and -D show the header as it came; not with\n"
           "--continue, since a range counts the encoded bytes."},
          {"fail", 'f', "", "an answer of 400 or more writes nothing and ends with status 5"},
          {"header", 'H', "LINE",
           "send the field \"Name: value\" (any number of times); one of a\n"
           "field's own name replaces it (Host, User-Agent, Accept,\n"
           "Connection), \"Name:\" removes it",
           true},
          {"user-agent", 'A', "TEXT", "send TEXT as the User-Agent"},
          {"max-time",
           'm',
           "SECONDS",
           "fail (status 7) when a URL's transfer takes longer than SECONDS\n"
           "(\"2.5\": a fraction of a second too)",
           false,
           ValueKind::Text,
           {},
           "No single connect or wait is let outlast it; the deadline is checked as the body\n"
           "comes, and a server silent before its header may hold it at most one more such\n"
           "wait."},
          {"connect-timeout", 0, "SECONDS", "give up a connect after SECONDS (10 unless given)"},
          {"retry",
           0,
           "N",
           "ask again at most N times after a transient failure: a connect\n"
           "that failed, a time-out, or an answer of 408, 429, 500, 502, 503\n"
           "or 504; 1 s later, then 2 s, 4 s... (or as Retry-After says), at\n"
           "most 60 s",
           false,
           ValueKind::Text,
           {},
           "A request whose body went is asked again only when its method is idempotent\n"
           "(GET, HEAD, PUT, DELETE, OPTIONS, TRACE): a POST is sent again only when it never\n"
           "reached the server. The page of an answer that is asked again is not written."},
          {"retry-all-errors",
           0,
           "",
           "with --retry, ask again after any failure, as curl does: a POST or\n"
           "any other request may then be sent again though the server took it",
           false,
           ValueKind::Text,
           {},
           "With -f an answer of 400 or more is a failure too, and asked again. A malformed\n"
           "command line is not."},
          {"limit-rate",
           0,
           "RATE",
           "hold the transfer's average at most RATE bytes a second, both\n"
           "ways (k, m, g: KiB, MiB, GiB; 200k, 1.5m)",
           false,
           ValueKind::Text,
           {},
           "As curl, the average since the first byte: the program sleeps while it is ahead,\n"
           "and a body goes in pieces of an eighth of a second's worth. A rate under the\n"
           "low-speed limit (1 KiB in 30 s) fails as too slow."},
          {"write-out",
           'w',
           "FORMAT",
           "after each URL, write FORMAT with %{http_code}, %{size_download},\n"
           "%{size_upload}, %{time_total}, %{time_connect}, %{time_appconnect},\n"
           "%{time_starttransfer}, %{header_json}, %{url_effective}, %{num_redirects},\n"
           "%{content_type}, %{exitcode}, %{errormsg} filled in (\"@FILE\":\n"
           "the format in FILE)",
           false,
           ValueKind::Text,
           {},
           "\\n, \\r and \\t are line ends and a tab, %% is %; %{stderr} sends what follows\n"
           "to standard error, %{stdout} back to standard output. It is written whether the\n"
           "transfer failed or not; %{exitcode} is this program's status. An unknown\n"
           "variable is refused before anything is sent."},
          {"request",
           'X',
           "METHOD",
           "ask with METHOD (PUT, DELETE, PATCH, OPTIONS, any token) in place of\n"
           "GET, or of -d's POST and -T's PUT, whose body still goes",
           false,
           ValueKind::Text,
           {},
           "PUT, DELETE, OPTIONS and TRACE may be sent again on a kept connection that the\n"
           "server closed; any other method not. A 303 turns it into a GET."},
          {"upload-file",
           'T',
           "FILE",
           "PUT FILE's bytes (\"-\": standard input), streamed from the disk; a\n"
           "URL ending in \"/\" gets FILE's name",
           false,
           ValueKind::File,
           {{"data", "one body for the request"}, {"head", "a HEAD sends no body"}},
           "A regular file is sent with its size as Content-Length and never held whole;\n"
           "standard input is read to its end first."},
          UserOption("log in as NAME when the server asks (401): Digest, or Basic\n"
                     "over https; the password from TELWIRE_PASSWORD or the terminal"),
          {"plain-auth",
           0,
           "",
           "let a Basic login send the password over plain http",
           false,
           ValueKind::Text,
           {},
           "Without it a server in the clear that asks for Basic alone is refused;\n"
           "Digest sends only a hash of the password and goes either way."},
          {"cookie",
           'b',
           "DATA|FILE",
           "send cookies: DATA \"n=v; n2=v2\" as it is, or those of a\n"
           "Netscape cookie FILE for each URL they match (\"-\": standard input),\n"
           "and keep the cookies the servers set, redirects' too",
           true,
           ValueKind::File,
           {},
           "A value holding \"=\" is DATA, any other a file, which must be readable (\"\":\n"
           "none, the cookies kept only). DATA goes in every request to the URL's host and\n"
           "is dropped, as a Cookie field is, when a redirect changes the host."},
          {"cookie-jar",
           'c',
           "FILE",
           "after the transfers, write every cookie to FILE in the Netscape\n"
           "format (\"-\": standard output)",
           false,
           ValueKind::File,
           {},
           "Written whether the transfers failed or not, to a new file renamed into FILE's\n"
           "place (mode 0600); a FILE that is a symbolic link is refused."},
          {"junk-session-cookies", 'j', "",
           "drop the session cookies (those without an expiry) that -b read"},
          {"data",
           'd',
           "DATA",
           "POST DATA (\"@FILE\": the file's bytes as they are, \"@-\":\n"
           "standard input); several, and --data-urlencode's, joined with \"&\"",
           true,
           ValueKind::Text,
           {},
           "sent with Content-Type application/x-www-form-urlencoded, which a -H line may\n"
           "replace; @FILE is curl's --data-binary"},
          {"data-urlencode",
           0,
           "DATA",
           "POST DATA percent-encoded, in curl's forms: CONTENT, =CONTENT,\n"
           "NAME=CONTENT, @FILE, NAME@FILE (only the content is encoded)",
           true,
           ValueKind::Text,
           {{"head", "a HEAD sends no body"}}},
          {"json",
           0,
           "DATA",
           "POST DATA (\"@FILE\", \"@-\" as -d) with Content-Type and Accept\n"
           "application/json; several are sent one after another",
           true,
           ValueKind::Text,
           {{"data", "one body for the request"},
            {"data-urlencode", "one body for the request"},
            {"head", "a HEAD sends no body"}}},
          {"form",
           'F',
           "NAME=CONTENT",
           "POST a multipart/form-data field: NAME=TEXT, NAME=@FILE (the file,\n"
           "streamed), NAME=<FILE (a text from the file); \";type=TYPE\" and\n"
           "\";filename=NAME\" after it (any number of times)",
           true,
           ValueKind::Text,
           {{"data", "one body for the request"},
            {"data-urlencode", "one body for the request"},
            {"json", "one body for the request"},
            {"upload-file", "one body for the request"},
            {"head", "a HEAD sends no body"}},
           "A value in double quotes may hold \";\" (\\\" is a quote); a file is sent with its\n"
           "size counted in Content-Length and never held whole (\"@-\" reads standard input\n"
           "first). A quote, CR and LF in a name or file name go as %22, %0D and %0A."},
          {"form-string",
           0,
           "NAME=TEXT",
           "as -F, with TEXT as it stands (no @, < or ;type=)",
           true,
           ValueKind::Text,
           {{"data", "one body for the request"},
            {"data-urlencode", "one body for the request"},
            {"json", "one body for the request"},
            {"upload-file", "one body for the request"},
            {"head", "a HEAD sends no body"}}},
          {"range",
           'r',
           "RANGES",
           "ask for these bytes only: \"0-499\", \"1000-\", \"-500\" (the last\n"
           "500), several joined with \",\"",
           false,
           ValueKind::Text,
           {},
           "A 206 whose Content-Range (or a part's, in a multipart/byteranges answer, which\n"
           "is written as sent) is not a range asked for fails (status 5). A 200 is the whole\n"
           "page: written, as curl does, with a note on standard error. Not with --continue,\n"
           "which asks for a range of its own."},
      })),
      RunGet};
}

}  // namespace telwire::cli
