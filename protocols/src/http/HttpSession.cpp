#include "telwire/HttpSession.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/ByteRanges.h"
#include "http/HttpExchange.h"
#include "http/HttpText.h"
#include "http/LoginAnswer.h"
#include "telwire/Url.h"

namespace telwire {
namespace {

// A redirect's body is read and dropped, so that its connection carries the next request,
// when it is at most this long; a longer one costs the connection instead.
constexpr std::uint64_t kDroppedBodyLimit = 64 * 1024;
// TLS sessions are kept for at most this many origins.
constexpr std::size_t kKeptTlsSessions = 64;

using Clock = HttpConnection::Clock;

// The URL as a program may show it: without a password.
std::string UrlWithoutUserInfo(Url url) {
  url.hasUserInfo = url.hasPassword = false;
  return UrlText(url);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// RFC 9110 9.2.2: a request that may be sent again without changing more than sending it once.
bool IsIdempotent(const HttpPlan& plan) { return IsIdempotent(plan.method, plan.methodName); }

bool SameOrigin(const Url& a, const Url& b) {
  const HttpOrigin first = OriginOf(a, {}), second = OriginOf(b, {});
  return first.scheme == second.scheme && first.host == second.host && first.port == second.port;
}

// The request after a redirect to target (RFC 9110 15.4): 301, 302 and 303 turn a POST into a
// GET without its body and the fields that describe it; credentials and a Host field of the
// caller's go only to the origin they were given for.
Outcome Redirected(const HttpRequest& request, int status, const Url& target, HttpPlan& plan) {
  if (target.scheme != "http" && target.scheme != "https")
    return Failed(OutcomeKind::BadReply, "The server redirects to " + UrlText(target) +
                                             ", which is not an http or https URL");
  if (plan.url.scheme == "https" && target.scheme != "https" && !request.allowRedirectToPlain)
    return Failed(OutcomeKind::NoSecureConnection,
                  "The server redirects from https to " + UrlText(target) + " in the clear");
  if (!SameOrigin(target, plan.url)) plan.leftOrigin = true;
  if (((status == 301 || status == 302 || status == 303) && plan.method == HttpMethod::Post) ||
      (status == 303 && plan.method == HttpMethod::Custom)) {
    plan.method = HttpMethod::Get;
    plan.methodName.clear();
    plan.sendsBody = false;
    plan.droppedContent = true;
  }
  plan.url = target;
  return Succeeded();
}

// The connection's times and the header's, from the start of the request: a kept connection's
// at once.
void TellTimes(const HttpConnection& connection, bool secure, Clock::time_point started,
               HttpResponse& response) {
  const auto since = [&](Clock::time_point when) {
    return std::chrono::duration<double>(std::max(when, started) - started).count();
  };
  response.connectSeconds = since(connection.connected);
  response.secureSeconds = secure ? since(connection.secured) : 0;
  response.headerSeconds = since(Clock::now());
}

// The caller's own Authorization field goes instead of the login's.
bool GivesAuthorization(const HttpRequest& request) {
  return std::any_of(request.fields.begin(), request.fields.end(), [](const HttpField& field) {
    return EqualNoCase(field.name, "Authorization");
  });
}

}  // namespace

// The idle connections, oldest first, and the TLS sessions kept for each origin; one lock for
// both, held only while one is taken or put back.
class HttpSession::Pool {
 public:
  explicit Pool(HttpSessionLimits limits) : limits_(limits) {}

  bool KeepsConnections() const { return limits_.perOrigin > 0 && limits_.total > 0; }

  // A kept connection to the origin that the server has not closed meanwhile; null for none.
  std::unique_ptr<HttpConnection> Take(const HttpOrigin& origin) {
    for (;;) {
      std::unique_ptr<HttpConnection> taken;
      std::vector<std::unique_ptr<HttpConnection>> expired;
      {
        const std::lock_guard lock(mutex_);
        Expire(expired);
        // The newest is the likeliest to be open still.
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if ((*it)->origin() != origin) continue;
          taken = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
      if (!taken || !taken->EndedWhileIdle()) return taken;
    }
  }

  // Keeps the connection for the next request to its origin, within the limits.
  void Put(std::unique_ptr<HttpConnection> connection) {
    if (!KeepsConnections()) return;
    connection->idleSince = Clock::now();
    std::vector<std::unique_ptr<HttpConnection>> closed;  // closed outside the lock
    const std::lock_guard lock(mutex_);
    Expire(closed);
    const auto sameOrigin = [&](const std::unique_ptr<HttpConnection>& kept) {
      return kept->origin() == connection->origin();
    };
    if (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), sameOrigin)) >=
        limits_.perOrigin) {
      const auto oldest = std::find_if(idle_.begin(), idle_.end(), sameOrigin);
      closed.push_back(std::move(*oldest));
      idle_.erase(oldest);
    }
    if (idle_.size() >= limits_.total) {
      closed.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(connection));
  }

  // The TLS session kept for the origin (a copy, for use outside the lock).
  TlsResumption ResumptionFor(const HttpOrigin& origin) const {
    const std::lock_guard lock(mutex_);
    for (const auto& [kept, resumption] : tickets_)
      if (kept == origin) return resumption;
    return {};
  }

  // Keeps the connection's TLS session for the next connection to its origin: once a
  // response has come, as TLS 1.3's tickets come after the handshake.
  void KeepTlsSession(HttpConnection& connection) {
    if (!KeepsConnections() || !connection.secure() || connection.ticketKept) return;
    connection.ticketKept = true;
    TlsResumption resumption;
    resumption.Keep(connection.socket());
    if (!resumption.Holds()) return;
    const std::lock_guard lock(mutex_);
    for (auto& [kept, held] : tickets_) {
      if (kept != connection.origin()) continue;
      held = std::move(resumption);
      return;
    }
    if (tickets_.size() >= kKeptTlsSessions) tickets_.erase(tickets_.begin());
    tickets_.emplace_back(connection.origin(), std::move(resumption));
  }

  // Sends the request of the plan and reads its response's header, on a kept connection to
  // its origin or a new one: the exchange, under way on the connection.
  Outcome Begin(const HttpPlan& plan, const HttpRequest& request, HttpResponse& response,
                std::unique_ptr<HttpConnection>& connection,
                std::unique_ptr<HttpExchange>& exchange) {
    const int redirects = response.redirects;
    const std::vector<HttpHead> earlier = std::move(response.earlier);
    HttpOrigin origin = OriginOf(plan.url, request.tls);
    origin.proxy = plan.proxy;
    connection = Take(origin);
    bool reused = connection != nullptr;
    for (;;) {
      response = HttpResponse{};
      response.url = UrlWithoutUserInfo(plan.url);
      response.redirects = redirects;
      response.earlier = earlier;
      if (!connection) {
        Outcome opened;
        connection =
            HttpConnection::Open(origin, request.tls, request.proxy, ResumptionFor(origin), opened);
        if (!connection) return opened;
      }
      exchange = std::make_unique<HttpExchange>(plan, request, response, *connection);
      const Outcome begun = exchange->Begin();
      if (begun) return begun;
      // RFC 9112 9.3.1: a kept connection the server closed as the request went out; the
      // request goes once more, on a new connection, only when repeating it changes nothing.
      if (!(reused && exchange->NothingCame() && IsIdempotent(plan))) return begun;
      exchange.reset();
      connection.reset();
      reused = false;
    }
  }

  // The exchange has ended: its connection is kept when it may carry another request.
  void Done(std::unique_ptr<HttpExchange> exchange, std::unique_ptr<HttpConnection> connection) {
    if (exchange->CameWhole()) KeepTlsSession(*connection);
    const bool reusable = exchange->LeavesConnectionReusable();
    exchange.reset();
    if (!reusable) return;
    ++connection->exchanges;
    Put(std::move(connection));
  }

  std::size_t Idle() const {
    const std::lock_guard lock(mutex_);
    return idle_.size();
  }

  void UseCookies(std::shared_ptr<CookieJar> jar) {
    const std::lock_guard lock(mutex_);
    jar_ = std::move(jar);
  }

  std::shared_ptr<CookieJar> Cookies() const {
    const std::lock_guard lock(mutex_);
    return jar_;
  }

  void Clear() {
    std::vector<std::unique_ptr<HttpConnection>> closed;
    const std::lock_guard lock(mutex_);
    closed.swap(idle_);
    tickets_.clear();
  }

 private:
  // Moves the connections idle past the limit to expired.
  void Expire(std::vector<std::unique_ptr<HttpConnection>>& expired) {
    const Clock::time_point oldest = Clock::now() - limits_.idle;
    const auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const auto& connection) {
      return connection->idleSince >= oldest;
    });
    std::move(idle_.begin(), fresh, std::back_inserter(expired));
    idle_.erase(idle_.begin(), fresh);
  }

  const HttpSessionLimits limits_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<HttpConnection>> idle_;
  std::vector<std::pair<HttpOrigin, TlsResumption>> tickets_;
  std::shared_ptr<CookieJar> jar_;

 public:
  KeptChallenges challenges;  // the Digest challenges the logins answered, to answer ahead
};

HttpSession::HttpSession(HttpSessionLimits limits) : pool_(std::make_unique<Pool>(limits)) {}

HttpSession::~HttpSession() = default;

std::size_t HttpSession::IdleConnections() const { return pool_->Idle(); }

void HttpSession::Clear() { pool_->Clear(); }

void HttpSession::UseCookies(std::shared_ptr<CookieJar> jar) { pool_->UseCookies(std::move(jar)); }

std::shared_ptr<CookieJar> HttpSession::Cookies() const { return pool_->Cookies(); }

Outcome HttpSession::Transfer(const HttpRequest& request, HttpResponse& response,
                              const ByteSink& sink) {
  response = HttpResponse{};
  const ByteSink body = sink ? sink : [](std::string_view) { return true; };
  HttpPlan plan;
  if (const Outcome parsed = ParseUrl(request.url, plan.url); !parsed) return parsed;
  if (plan.url.scheme != "http" && plan.url.scheme != "https")
    return Failed(OutcomeKind::BadInput, "The URL " + request.url + " is not an http or https URL");
  if (const Outcome fields = CheckFields(request.fields); !fields) return fields;
  if (const Outcome method = CheckMethod(request); !method) return method;
  if (const Outcome ranges = CheckRanges(request.ranges); !ranges) return ranges;
  plan.method = request.method;
  if (request.method == HttpMethod::Custom) plan.methodName = request.methodName;
  plan.sendsBody = request.method == HttpMethod::Post ||
                   (request.method != HttpMethod::Head && request.body != nullptr);
  plan.asksClose = !pool_->KeepsConnections();
  if (const Outcome routed = RouteFor(request.proxy, plan.url, plan.proxy); !routed) return routed;
  const ProxyRoute firstProxy = plan.proxy;
  const std::shared_ptr<CookieJar> jar = request.cookies ? request.cookies : pool_->Cookies();
  const auto started = Clock::now();
  for (;;) {
    std::unique_ptr<HttpConnection> connection;
    std::unique_ptr<HttpExchange> exchange;
    // RFC 6265 5.4: each request, a redirect's too, carries the cookies of its own URL, and
    // each response's are stored for the URL that sent them.
    if (jar) plan.cookies = jar->CookieFieldFor(plan.url);
    // A Digest challenge this origin gave before is answered ahead of its 401.
    if (plan.authorization.empty() && !plan.answeredChallenge && !request.login.user.empty() &&
        !plan.leftOrigin && !GivesAuthorization(request))
      plan.authorization = pool_->challenges.AnswerAhead(
          request.login, MethodName(plan.method, plan.methodName), plan.url);
    if (const Outcome begun = pool_->Begin(plan, request, response, connection, exchange); !begun)
      return begun;
    if (jar) jar->StoreFrom(plan.url, response.fields);
    TellTimes(*connection, plan.url.scheme == "https", started, response);
    // RFC 9110 11.6.1: the login answers the origin's challenge once, on the same connection
    // when the 401's body is short.
    if (response.status == 401 && !request.login.user.empty() && !plan.leftOrigin &&
        !plan.answeredChallenge && !GivesAuthorization(request)) {
      std::string authorization;
      HttpChallenge digest;
      const Outcome answered =
          AnswerChallenges(response, request.login, MethodName(plan.method, plan.methodName),
                           plan.url, authorization, &digest);
      if (!answered) return answered;
      if (!digest.scheme.empty()) pool_->challenges.Keep(digest, request.login, plan.url);
      if (exchange->Discard(kDroppedBodyLimit))
        pool_->Done(std::move(exchange), std::move(connection));
      plan.authorization = std::move(authorization);
      plan.answeredChallenge = true;
      response.earlier.push_back({response.statusLine, response.fields});
      continue;
    }
    const std::optional<std::string> location = FieldValue(response, "Location");
    if (!request.followRedirects || !IsRedirect(response.status) || !location) {
      RangeCheck ranges(request.ranges, response);
      if (const Outcome head = ranges.CheckHead(); !head) return head;
      const Outcome finished = ranges.Checked(exchange->Finish(ranges.Sink(body)));
      pool_->Done(std::move(exchange), std::move(connection));
      return finished;
    }
    if (response.redirects >= request.redirectLimit)
      return Failed(
          OutcomeKind::TooMuch,
          "The server redirected more than " + std::to_string(request.redirectLimit) + " times",
          response.statusLine, response.status);
    Url target;
    if (const Outcome resolved = ResolveReference(plan.url, *location, target); !resolved)
      return Failed(
          OutcomeKind::BadReply,
          "The server redirects to " + *location + ", which is no URL: " + resolved.message,
          response.statusLine, response.status);
    // The connection carries the next request to its own origin once the redirect's body is
    // read; any other ends with it, so that nothing of that body is left for a later request.
    if (SameOrigin(target, plan.url) && exchange->Discard(kDroppedBodyLimit))
      pool_->Done(std::move(exchange), std::move(connection));
    if (const Outcome next = Redirected(request, response.status, target, plan); !next) {
      Outcome refused = next;
      refused.serverReply = response.statusLine;
      refused.replyCode = response.status;
      return refused;
    }
    if (const Outcome routed = RouteFor(request.proxy, plan.url, plan.proxy); !routed)
      return routed;
    plan.authorization.clear();
    plan.answeredChallenge = false;
    // Proxy credentials go only to the proxy they were given for.
    if (plan.proxy.host != firstProxy.host || plan.proxy.port != firstProxy.port)
      plan.proxy.authenticates = false;
    response.earlier.push_back({response.statusLine, response.fields});
    ++response.redirects;
  }
}

// One call, one connection: a session that keeps nothing, whose requests ask the server to
// close. It is defined here, over the session, so that the transfer's own unit needs nothing
// above it.
Outcome TransferPage(const HttpRequest& request, HttpResponse& response, const ByteSink& sink) {
  HttpSession session(HttpSessionLimits{0, 0, {}});
  return session.Transfer(request, response, sink);
}

}  // namespace telwire
