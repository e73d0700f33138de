// FetchPage and FetchSecurePage over the HTTP engine (HttpExchange): the engine connects,
// sends the request, reads the answer and frames its body; what is left here is what the
// demonstration client shows of it: its own request lines, the texts it gives back (lines run
// together by the text channel's line rules) and its results.
#include "telwire/HttpSock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/mman.h>

#include "http/HttpExchange.h"
#include "telwire/AsciiText.h"
#include "telwire/HttpProxy.h"
#include "telwire/Tls.h"
#include "telwire/Trace.h"
#include "telwire/telwire.h"

namespace telwire {
namespace {

constexpr Port kHttpPort = 80;
constexpr Port kHttpsPort = 443;
constexpr char kEndMark = 0x1A;

// Why the last secure fetch failed.
thread_local std::string secureFailure;  // each thread its own (HttpLastFailure)

// A host as the connect takes it and as the Host line names it. An IPv6 literal stands in
// brackets in a URL and in the Host line (RFC 3986 3.2.2, RFC 9110 7.2), and without them for
// the connect: "[::1]" and "::1" alike connect to ::1 and send "Host: [::1]". Any other host
// is both as it is. Kept here: the engine's Host field comes from a Url and names a port that
// is not the usual one, while this client sends the host text as it was given.
struct HostForms {
  std::string connect;
  std::string header;
};

HostForms FormsOf(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inside = host.substr(1, host.size() - 2);
    if (IsIPv6Literal(inside)) return {inside, host};
  }
  if (IsIPv6Literal(host)) return {host, "[" + host + "]"};
  return {host, host};
}

// The client's fixed HTTP/1.0 request, sent by the engine in place of its own HTTP/1.1 one.
std::vector<std::string> RequestLines(const std::string& host, const std::string& path,
                                      const std::string& extraLine) {
  std::vector<std::string> lines = {
      "GET " + path + " HTTP/1.0",
      "Accept: */*",
      "Accept-Language: fr",
      "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; FREE)",
      "Host: " + host,
      "Connection: Keep-Alive",
  };
  if (!extraLine.empty()) lines.push_back(extraLine);
  return lines;
}

// Appends the bytes without their CRs: the text channel drops a CR before LF with the line
// end, and a CR alone as no part of the text.
void AppendWithoutCr(std::string& text, const char* from, const char* to) {
  while (from < to) {
    const auto* cr = static_cast<const char*>(std::memchr(from, '\r', to - from));
    const char* stop = cr ? cr : to;
    text.append(from, stop);
    from = stop + (cr ? 1 : 0);
  }
}

// Appends the bytes, none of them an end mark, without their CRs and LFs.
// Over SSE2 sixteen bytes are looked at together: most hold no line end at all.
void AppendWithoutLineEnds(std::string& text, const char* p, const char* end) {
  const std::size_t at = text.size();
  text.resize(at + static_cast<std::size_t>(end - p));
  char* out = text.data() + at;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf))));
    if (ends == 0) {
      // The output never runs ahead of the input, so sixteen bytes always fit.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
      out += 16;
      continue;
    }
    int from = 0;
    for (; ends != 0; ends &= ends - 1) {
      const int lineEnd = __builtin_ctz(ends);
      std::memcpy(out, p + from, static_cast<std::size_t>(lineEnd - from));
      out += lineEnd - from;
      from = lineEnd + 1;
    }
    std::memcpy(out, p + from, static_cast<std::size_t>(16 - from));
    out += 16 - from;
  }
#endif
  for (; p < end; ++p) {
    *out = *p;
    out += *p != '\r' && *p != '\n';
  }
  text.resize(static_cast<std::size_t>(out - text.data()));
}

// A page held whole is written into fresh memory, which the system clears as it is first
// touched: for a large page that took as long as its receives, in the receiving thread's way.
// So the page's reserved memory is faulted in ahead of the receives, by two threads on other
// cores (each every other piece), while the receiving thread waits for the network. Over huge
// pages, where the system gives them on request (transparent_hugepage "madvise"), that costs a
// 512th of the faults. But on a virtual machine whose free memory went back to its host, a huge
// page is backed again by the host as it is touched, and then costs several times what its
// small pages would: once a piece takes that long, the rest goes in small pages, which cost the
// same every time. Faulting in maps memory the string already owns and writes none of it: bytes
// already written stay as they are. The owner stops and joins the threads before the string
// can grow or go; a system without the calls ignores the advice or refuses the first piece.
class PageFaultAhead {
 public:
  PageFaultAhead() = default;
  PageFaultAhead(const PageFaultAhead&) = delete;
  PageFaultAhead& operator=(const PageFaultAhead&) = delete;
  ~PageFaultAhead() { Stop(); }

  void Start(const std::string& text) {
#if defined(MADV_POPULATE_WRITE)
    if (text.capacity() < kLeast) return;
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    // Whole huge pages only; the few small ones at either end are left to the receives.
    const std::uintptr_t first = (start + kPiece - 1) & ~(kPiece - 1);
    const std::uintptr_t last = (start + text.capacity()) & ~(kPiece - 1);
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    try {
      for (std::size_t i = 0; i < kThreads; ++i)
        threads_[i] = std::thread([this, first, last, i] { FaultIn(first + i * kPiece, last); });
    } catch (const std::system_error&) {
      // No thread to be had: the receives fault the pages in themselves.
    }
#else
    (void)text;
#endif
  }

  void Stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  static constexpr std::uintptr_t kPiece = std::uintptr_t{2} << 20;  // a huge page
  static constexpr std::size_t kLeast = 8 << 20;  // smaller pages fault in soon enough
  static constexpr std::size_t kThreads = 2;
  // A huge page's 512 small pages fault in within about this; a huge page the machine already
  // backs takes a twentieth of it, one the host backs again four times as long.
  static constexpr std::chrono::microseconds kSmallPagesTime{1000};

  void FaultIn(std::uintptr_t at, std::uintptr_t last) {
#if defined(MADV_POPULATE_WRITE)
    for (; at < last && !stop_.load(std::memory_order_relaxed); at += kThreads * kPiece) {
      const auto began = std::chrono::steady_clock::now();
      if (::madvise(reinterpret_cast<void*>(at), kPiece, MADV_POPULATE_WRITE) != 0) return;
      if (std::chrono::steady_clock::now() - began > kSmallPagesTime && !small_.exchange(true) &&
          at + kPiece < last) {
        ::madvise(reinterpret_cast<void*>(at + kPiece), last - at - kPiece, MADV_NOHUGEPAGE);
      }
    }
#else
    (void)at;
    (void)last;
#endif
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> small_{false};  // the rest goes in small pages
  std::thread threads_[kThreads];
};

// A header line as the text channel gives it: the end mark ends the line, CRs are dropped.
void AppendHeaderLine(std::string& header, const std::string& line) {
  const std::size_t mark = line.find(kEndMark);
  const char* start = line.data();
  AppendWithoutCr(header, start, start + (mark == std::string::npos ? line.size() : mark));
}

// The status line and the header lines run together, without their line ends.
std::string HeaderText(const HttpResponse& response) {
  std::string header;
  AppendHeaderLine(header, response.statusLine);
  for (const std::string& line : response.fields) AppendHeaderLine(header, line);
  return header;
}

// The body's bytes, as the engine hands them over, turned into the client's body text by the
// text channel's line rules: the lines run together without their line ends, a CR alone is
// dropped, the end mark 0x1A ends a line (the rest of that line is dropped) and, opening a
// line, the body. The page cap counts every byte taken; past it the body keeps the lines that
// came before the one that crossed it. While the trace is on, each line is told to it as the
// text channel told the lines it read. Kept here: the engine hands over bytes as they crossed.
class JoinedBody {
 public:
  JoinedBody(std::string& body, std::size_t cap, const HttpExchange& exchange, SocketHandle socket)
      : body_(body), cap_(cap), exchange_(exchange), socket_(socket) {}

  bool endedAtMark() const { return endedAtMark_; }
  bool crossedCap() const { return crossedCap_; }

  bool Take(std::string_view bytes) {
    if (taken_ == 0) ReserveForLength();
    if (bytes.size() > cap_ - taken_) {
      crossedCap_ = true;
      bytes = bytes.substr(0, cap_ - taken_);
    }
    taken_ += bytes.size();
    if (!skipping_ && !TraceOn() && !std::memchr(bytes.data(), kEndMark, bytes.size())) {
      JoinWithoutMarks(bytes);
    } else {
      Join(bytes.data(), bytes.data() + bytes.size());
    }
    // A mark before the cap ended the body first.
    crossedCap_ = crossedCap_ && !endedAtMark_;
    if (crossedCap_) body_.resize(lineStart_);
    return !crossedCap_ && !endedAtMark_;
  }

  // The body ended: a last line without its line end is a line all the same.
  void End() {
    faultAhead_.Stop();
    if (!crossedCap_ && !skipping_ && body_.size() > lineStart_) TellLine();
  }

 private:
  // The body is no longer than the length it was announced with, nor than the cap.
  void ReserveForLength() {
    if (const auto length = exchange_.BodyLength()) {
      body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, cap_)));
      faultAhead_.Start(body_);
    }
  }

  // The common case, a piece without an end mark: every CR and LF goes.
  void JoinWithoutMarks(std::string_view bytes) {
    AppendWithoutLineEnds(body_, bytes.data(), bytes.data() + bytes.size());
    const std::size_t lastLf = bytes.rfind('\n');
    if (lastLf == std::string_view::npos) {
      atLineStart_ = atLineStart_ && bytes.empty();
      return;
    }
    // The line under way began after the last LF: its text is what followed it, CRs dropped.
    const std::string_view rest = bytes.substr(lastLf + 1);
    lineStart_ =
        body_.size() -
        (rest.size() - static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\r')));
    atLineStart_ = rest.empty();
  }

  // A piece with an end mark, or after one, line by line.
  void Join(const char* p, const char* end) {
    while (p < end && !endedAtMark_) {
      const auto* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* lineEnd = lf ? lf : end;
      if (skipping_) {
        // The rest of a line the mark ended goes, up to its LF; a further mark ends the body.
        if (std::memchr(p, kEndMark, lineEnd - p)) endedAtMark_ = true;
      } else if (atLineStart_ && p[0] == kEndMark) {
        endedAtMark_ = true;
      } else {
        const auto* mark = static_cast<const char*>(std::memchr(p, kEndMark, lineEnd - p));
        AppendWithoutCr(body_, p, mark ? mark : lineEnd);
        atLineStart_ = false;
        if (mark) {
          skipping_ = true;
          EndLine();
          p = mark + 1;
          continue;
        }
      }
      if (endedAtMark_ || !lf) break;
      if (!std::exchange(skipping_, false)) EndLine();
      atLineStart_ = true;
      p = lf + 1;
    }
  }

  void EndLine() {
    TellLine();
    lineStart_ = body_.size();
  }

  void TellLine() const {
    Trace(TraceKind::Received, socket_, std::string_view(body_).substr(lineStart_));
  }

  std::string& body_;
  const std::size_t cap_;
  const HttpExchange& exchange_;
  const SocketHandle socket_;
  std::uint64_t taken_ = 0;
  std::size_t lineStart_ = 0;  // the body's size where the line being read began
  bool atLineStart_ = true;
  bool skipping_ = false;
  bool endedAtMark_ = false;
  bool crossedCap_ = false;
  PageFaultAhead faultAhead_;  // last: stopped before the rest goes
};

// How the page ended.
enum class PageEnd { kWhole, kShort, kTooMuch };

// Sends the request on the connection and reads the response into header and body.
PageEnd ExchangePage(HttpConnection& connection, const std::string& host, const std::string& path,
                     std::string& header, std::string& body) {
  const ResponseLimits& limits = HttpResponseLimits();
  HttpPlan plan;
  plan.ownLines = RequestLines(host, path, header);
  plan.readsAsHttp10 = true;
  HttpRequest request;
  request.headerLimit = limits.header;
  request.bodyLimit = 0;  // the page cap is the joined body's, which counts the same bytes
  HttpResponse response;
  HttpExchange exchange(plan, request, response, connection);
  header.clear();
  const Outcome head = exchange.Begin();
  header = HeaderText(response);
  // A head the close cut short is all of the page there is.
  if (!head) return head.kind == OutcomeKind::TooMuch ? PageEnd::kTooMuch : PageEnd::kWhole;
  JoinedBody joined(body, limits.page, exchange, connection.socket());
  const Outcome read =
      exchange.Finish([&joined](std::string_view bytes) { return joined.Take(bytes); });
  joined.End();
  if (joined.crossedCap()) return PageEnd::kTooMuch;
  // Bytes still to come of the announced length: the input ended (or the mark ended it) before.
  if ((read.kind == OutcomeKind::BrokeOff || joined.endedAtMark()) && exchange.BodyLength())
    return PageEnd::kShort;
  return PageEnd::kWhole;
}

// The page's connection to the host's port, closed gracefully on every way out of the fetch;
// null when none could be made (or, over TLS, no verified session), with the outcome saying
// why.
std::unique_ptr<HttpConnection> OpenPageConnection(const std::string& host, Port port,
                                                   const TlsOptions& tls, Outcome& outcome) {
  HttpOrigin origin;
  origin.scheme = port == kHttpsPort ? "https" : "http";
  origin.host = host;
  origin.port = port;
  std::unique_ptr<HttpConnection> connection =
      HttpConnection::Open(origin, tls, HttpProxy{}, TlsResumption{}, outcome);
  if (connection) connection->closesGracefully = true;
  return connection;
}

bool IsConnectFailure(OutcomeKind kind) {
  return kind == OutcomeKind::HostNotFound || kind == OutcomeKind::ConnectionRefused ||
         kind == OutcomeKind::Unreachable || kind == OutcomeKind::ConnectTimedOut;
}

}  // namespace

ResponseLimits& HttpResponseLimits() {
  static ResponseLimits limits;
  return limits;
}

void FetchPage(const std::string& host, const std::string& path, std::string& header,
               std::string& body) {
  body.clear();
  if (HoldsLineBreak(host) || HoldsLineBreak(path) || HoldsLineBreak(header)) return;
  const HostForms forms = FormsOf(host);
  Outcome opened;
  const std::unique_ptr<HttpConnection> connection =
      OpenPageConnection(forms.connect, kHttpPort, {}, opened);
  if (!connection) return;
  // A whole page (or an answer without a body) ends the exchange: a server keeping the idle
  // connection open after the client's close is not waited for.
  if (ExchangePage(*connection, forms.header, path, header, body) == PageEnd::kWhole)
    MarkExchangeComplete(connection->socket());
}

bool FetchSecurePage(const std::string& host, const std::string& path, std::string& header,
                     std::string& body, const TlsOptions& tls) {
  body.clear();
  secureFailure.clear();
  if (HoldsLineBreak(host) || HoldsLineBreak(path) || HoldsLineBreak(header)) {
    secureFailure = "The host, the path or the header line holds a line break or a NUL";
    return false;
  }
  const HostForms forms = FormsOf(host);
  Outcome opened;
  const std::unique_ptr<HttpConnection> connection =
      OpenPageConnection(forms.connect, kHttpsPort, tls, opened);
  if (!connection) {
    secureFailure = IsConnectFailure(opened.kind) ? "Server not found" : opened.message;
    return false;
  }
  const SocketHandle socket = connection->socket();
  const PageEnd end = ExchangePage(*connection, forms.header, path, header, body);
  // RFC 8446 6.1: only close_notify ends the data; a TCP close before it may be an attacker's.
  secureFailure = TlsFailure(socket);
  if (secureFailure.empty() && HowConnectionFailed(socket) != ConnectionFailure::None)
    secureFailure = HowConnectionFailed(socket) == ConnectionFailure::Broken
                        ? "The connection broke off"
                        : "The connection timed out";
  if (secureFailure.empty() && end == PageEnd::kShort)
    secureFailure = "The page ended before its announced length";
  if (secureFailure.empty() && end == PageEnd::kTooMuch) secureFailure = "The server sent too much";
  if (secureFailure.empty()) MarkExchangeComplete(socket);
  return secureFailure.empty();
}

std::string HttpLastFailure() { return secureFailure; }

}  // namespace telwire
