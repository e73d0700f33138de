#include "telwire/CookieJar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "http/HttpText.h"
#include "telwire/AsciiText.h"

namespace telwire {
namespace {

using Clock = Cookie::Clock;

// Attribute values longer than this are ignored (RFC 6265bis 5.6).
constexpr std::size_t kAttributeLimit = 1024;
// A Set-Cookie value longer than this is refused whole.
constexpr std::size_t kSetCookieLimit = 8192;
// Expiry far enough for any cookie, within the system clock's nanoseconds (which end in 2262).
constexpr std::int64_t kLatestSeconds = 7258118400;  // 2200-01-01 00:00:00 UTC

// A cookie holding a control character is refused (RFC 6265bis 5.6): CR, LF and NUL would end
// or cut the Cookie line it is sent in, and a tab would shift the cookie file's fields.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Clock::time_point FromUnixSeconds(std::int64_t seconds) {
  seconds = std::clamp<std::int64_t>(seconds, 0, kLatestSeconds);
  return Clock::time_point(std::chrono::seconds(seconds));
}

std::int64_t UnixSeconds(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// RFC 6265 5.1.1: the delimiters between a cookie date's tokens.
bool IsDateDelimiter(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == 0x09 || (b >= 0x20 && b <= 0x2f) || (b >= 0x3b && b <= 0x40) ||
         (b >= 0x5b && b <= 0x60) || (b >= 0x7b && b <= 0x7e);
}

// Leading digits of the token, at least least and at most most of them; nullopt otherwise.
std::optional<int> LeadingNumber(std::string_view token, std::size_t least, std::size_t most,
                                 std::size_t& used) {
  used = 0;
  while (used < token.size() && IsDigit(token[used])) ++used;
  if (used < least || used > most) return std::nullopt;
  int number = 0;
  std::from_chars(token.data(), token.data() + used, number);
  return number;
}

// "hh:mm:ss" at the token's start, each one or two digits, then anything.
bool ReadTime(std::string_view token, std::array<int, 3>& hms) {
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t used = 0;
    const std::optional<int> number = LeadingNumber(token, 1, 2, used);
    if (!number) return false;
    hms[part] = *number;
    token.remove_prefix(used);
    if (part < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  return true;
}

// A month's number from the first three letters of its English name, any case.
std::optional<int> MonthOf(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  const std::string lower = LowerCased(token.substr(0, 3));
  for (std::size_t m = 0; m < kMonths.size(); ++m)
    if (lower == kMonths[m]) return static_cast<int>(m) + 1;
  return std::nullopt;
}

// RFC 6265 5.1.1: a cookie date ("Wed, 09 Jun 2021 10:18:14 GMT" and the loose forms servers
// send), or nullopt when it is none.
std::optional<Clock::time_point> ParseCookieDate(std::string_view text) {
  std::optional<std::array<int, 3>> time;
  std::optional<int> day, month, year;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsDateDelimiter(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !IsDateDelimiter(text[end])) ++end;
    const std::string_view token = text.substr(at, end - at);
    at = end;
    if (token.empty()) continue;
    std::size_t used = 0;
    std::array<int, 3> hms{};
    if (!time && ReadTime(token, hms)) {
      time = hms;
    } else if (const auto number = LeadingNumber(token, 1, 2, used); !day && number) {
      day = number;
    } else if (const auto named = MonthOf(token); !month && named) {
      month = named;
    } else if (const auto number = LeadingNumber(token, 2, 4, used); !year && number) {
      year = number;
    }
  }
  if (!time || !day || !month || !year) return std::nullopt;
  if (*year >= 70 && *year <= 99) *year += 1900;
  if (*year >= 0 && *year <= 69) *year += 2000;
  const auto [hour, minute, second] = *time;
  if (*day < 1 || *day > 31 || *year < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const std::int64_t days =
      DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return FromUnixSeconds(days * 86400 + hour * 3600 + minute * 60 + second);
}

// RFC 6265 5.2.2: "-" or digits; a delta of 0 or less is the earliest time there is.
std::optional<Clock::time_point> ParseMaxAge(std::string_view text, Clock::time_point now) {
  if (text.empty() || !(IsDigit(text[0]) || text[0] == '-')) return std::nullopt;
  const std::string_view digits = text[0] == '-' ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  if (text[0] == '-') return Clock::time_point{};
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (error == std::errc::result_out_of_range) seconds = kLatestSeconds;
  if (seconds <= 0) return Clock::time_point{};
  return FromUnixSeconds(std::min(UnixSeconds(now), kLatestSeconds - seconds) + seconds);
}

// RFC 6265 5.1.4: the directory of the request's path.
std::string DefaultPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  const std::size_t last = path.rfind('/');
  return last == 0 ? "/" : std::string(path.substr(0, last));
}

// The request's path without its query, as cookies match it.
std::string RequestPath(const Url& url) { return url.path.empty() ? "/" : url.path; }

// RFC 6265 5.1.4.
bool PathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

bool IsAddress(const Url& url) { return url.hostKind != HostKind::Name; }

// RFC 6265 5.1.3: the host is the domain or a name under it; an address only itself.
bool DomainMatches(const Url& url, std::string_view domain) {
  if (url.host == domain) return true;
  if (IsAddress(url) || url.host.size() <= domain.size()) return false;
  return url.host.compare(url.host.size() - domain.size(), domain.size(), domain) == 0 &&
         url.host[url.host.size() - domain.size() - 1] == '.';
}

bool Matches(const Cookie& cookie, const Url& url) {
  if (cookie.hostOnly ? url.host != cookie.domain : !DomainMatches(url, cookie.domain))
    return false;
  if (cookie.secure && url.scheme != "https") return false;
  return PathMatches(RequestPath(url), cookie.path);
}

bool Expired(const Cookie& cookie, Clock::time_point now) {
  return cookie.persistent && cookie.expires <= now;
}

// What one Set-Cookie value says (RFC 6265 5.2), before the jar decides on it.
struct SetCookie {
  Cookie cookie;
  bool hasDomain = false;
  std::string domain;  // the attribute's, lower case, without a leading dot
  std::optional<Clock::time_point> maxAge, expires;
};

void TakeAttribute(std::string_view name, std::string_view value, Clock::time_point now,
                   SetCookie& parsed) {
  if (value.size() > kAttributeLimit) return;
  if (EqualNoCase(name, "Expires")) {
    if (const auto when = ParseCookieDate(value)) parsed.expires = when;
  } else if (EqualNoCase(name, "Max-Age")) {
    if (const auto when = ParseMaxAge(value, now)) parsed.maxAge = when;
  } else if (EqualNoCase(name, "Domain")) {
    // An empty Domain is ignored (RFC 6265bis 5.6.3); a leading dot is dropped.
    if (value.empty()) return;
    if (value.front() == '.') value.remove_prefix(1);
    parsed.hasDomain = true;
    parsed.domain = LowerCased(value);
  } else if (EqualNoCase(name, "Path")) {
    parsed.cookie.path = !value.empty() && value.front() == '/' ? std::string(value) : "";
  } else if (EqualNoCase(name, "Secure")) {
    parsed.cookie.secure = true;
  } else if (EqualNoCase(name, "HttpOnly")) {
    parsed.cookie.httpOnly = true;
  } else if (EqualNoCase(name, "SameSite")) {
    for (const std::string_view kind : {"Strict", "Lax", "None"})
      if (EqualNoCase(value, kind)) parsed.cookie.sameSite = kind;
  }
}

// RFC 6265 5.2: the name and value, then each attribute, the last of a name prevailing.
std::optional<SetCookie> ParseSetCookie(std::string_view text, Clock::time_point now) {
  if (text.size() > kSetCookieLimit) return std::nullopt;
  SetCookie parsed;
  const std::size_t semicolon = text.find(';');
  const std::string_view pair = text.substr(0, semicolon);
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  parsed.cookie.name = WithoutSpaces(pair.substr(0, equals));
  parsed.cookie.value = WithoutSpaces(pair.substr(equals + 1));
  if (parsed.cookie.name.empty()) return std::nullopt;
  parsed.cookie.path.clear();  // the default path, unless a Path attribute gives one
  std::string_view rest = semicolon == std::string_view::npos ? "" : text.substr(semicolon + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view attribute = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    const std::size_t sign = attribute.find('=');
    TakeAttribute(WithoutSpaces(attribute.substr(0, sign)),
                  sign == std::string_view::npos ? "" : WithoutSpaces(attribute.substr(sign + 1)),
                  now, parsed);
  }
  return parsed;
}

// The code points of UTF-8 text; nullopt when it is not UTF-8.
std::optional<std::u32string> CodePoints(std::string_view text) {
  std::u32string points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80         ? 1
                               : lead >> 5 == 0x6  ? 2
                               : lead >> 4 == 0xe  ? 3
                               : lead >> 3 == 0x1e ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next >> 6 != 0x2) return std::nullopt;
      point = point << 6 | (next & 0x3f);
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

// RFC 3492 6.1.
std::uint32_t AdaptBias(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((36 - 1) * 26) / 2) {
    delta /= 36 - 1;
    k += 36;
  }
  return k + (36 - 1 + 1) * delta / (delta + 38);
}

// RFC 3492 6.3: the Punycode of a label, as IDNA writes it after "xn--".
std::optional<std::string> Punycode(const std::u32string& label) {
  const auto digit = [](std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
  };
  std::string out;
  for (const char32_t c : label)
    if (c < 0x80) out += static_cast<char>(c);
  const std::size_t basic = out.size();
  if (basic > 0) out += '-';
  std::uint32_t n = 128, delta = 0, bias = 72;
  for (std::size_t handled = basic; handled < label.size(); ++delta, ++n) {
    char32_t next = U'\U0010FFFF';
    for (const char32_t c : label)
      if (c >= n && c < next) next = c;
    const auto weight = static_cast<std::uint32_t>(handled + 1);
    if (next - n > (UINT32_MAX - delta) / weight) return std::nullopt;
    delta += (next - n) * weight;
    n = next;
    for (const char32_t c : label) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = 36;; k += 36) {
        const std::uint32_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (36 - t));
        q = (q - t) / (36 - t);
      }
      out += digit(q);
      bias = AdaptBias(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
  }
  return out;
}

// A rule of the list as hosts are written in URLs: each label beyond ASCII in its "xn--"
// form (the list writes most in Unicode); nullopt when one is not UTF-8.
std::optional<std::string> AsciiRule(std::string_view rule) {
  std::string ascii;
  for (std::size_t at = 0; at <= rule.size();) {
    const std::size_t end = std::min(rule.find('.', at), rule.size());
    const std::string_view label = rule.substr(at, end - at);
    if (at > 0) ascii += '.';
    if (std::all_of(label.begin(), label.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      ascii += label;
    } else {
      const std::optional<std::u32string> points = CodePoints(label);
      const std::optional<std::string> encoded = points ? Punycode(*points) : std::nullopt;
      if (!encoded) return std::nullopt;
      ascii += "xn--" + *encoded;
    }
    at = end + 1;
  }
  return ascii;
}

// The public suffix list's rules (publicsuffix.org): plain ones ("co.uk"), wildcards ("*.ck",
// kept as "ck") and exceptions ("!www.ck", kept as "www.ck").
struct SuffixRules {
  std::unordered_set<std::string> plain, wildcards, exceptions;
  bool Empty() const { return plain.empty() && wildcards.empty() && exceptions.empty(); }
};

SuffixRules ReadSuffixRules(const std::string& path) {
  SuffixRules rules;
  if (path.empty()) return rules;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // A rule is the line's first word; "//" begins a comment.
    const std::size_t end = line.find_first_of(" \t\r");
    const std::string_view word = std::string_view(line).substr(0, end);
    if (word.empty() || word.rfind("//", 0) == 0) continue;
    const std::optional<std::string> ascii = AsciiRule(word);
    if (!ascii) continue;
    std::string rule = LowerCased(*ascii);
    if (rule.rfind("*.", 0) == 0) {
      rules.wildcards.insert(rule.substr(2));
    } else if (rule[0] == '!') {
      rules.exceptions.insert(rule.substr(1));
    } else {
      rules.plain.insert(std::move(rule));
    }
  }
  return rules;
}

// Each list is read once a process, for every jar that names it (the system's list is some
// 10,000 rules).
std::shared_ptr<const SuffixRules> SuffixRulesOf(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const SuffixRules>> read;
  const std::lock_guard lock(mutex);
  std::shared_ptr<const SuffixRules>& rules = read[path];
  if (!rules) rules = std::make_shared<const SuffixRules>(ReadSuffixRules(path));
  return rules;
}

}  // namespace

// The jar's public suffix list, read on first need.
class CookieJar::Suffixes {
 public:
  explicit Suffixes(std::string path) : path_(std::move(path)) {}

  // True when the list was read; without it no domain can be told from a public suffix.
  bool Known() { return !Rules().Empty(); }

  // True when the domain is a public suffix: a rule names it, a wildcard names its parent
  // and no exception names it, or it is one label (the list's implied "*" rule).
  bool IsPublic(const std::string& domain) {
    const SuffixRules& rules = Rules();
    if (rules.exceptions.count(domain) != 0) return false;
    if (rules.plain.count(domain) != 0) return true;
    const std::size_t dot = domain.find('.');
    if (dot == std::string::npos) return true;
    return rules.wildcards.count(domain.substr(dot + 1)) != 0;
  }

 private:
  const SuffixRules& Rules() {
    if (!rules_) rules_ = SuffixRulesOf(path_);
    return *rules_;
  }

  const std::string path_;
  std::shared_ptr<const SuffixRules> rules_;
};

CookieJar::CookieJar(CookieJarLimits limits)
    : limits_(std::move(limits)), suffixes_(std::make_unique<Suffixes>(limits_.publicSuffixList)) {}

CookieJar::~CookieJar() = default;

bool CookieJar::Store(const Url& from, std::string_view setCookie, Clock::time_point now) {
  std::optional<SetCookie> parsed = ParseSetCookie(setCookie, now);
  if (!parsed) return false;
  Cookie& cookie = parsed->cookie;
  // RFC 6265 5.3 step 3: Max-Age prevails over Expires.
  if (const auto expiry = parsed->maxAge ? parsed->maxAge : parsed->expires) {
    cookie.persistent = true;
    cookie.expires = *expiry;
  }
  // RFC 6265bis 5.7: a Secure cookie comes over a secure connection only.
  if (cookie.secure && from.scheme != "https") return false;
  if (cookie.path.empty()) cookie.path = DefaultPath(from.path);
  const std::lock_guard lock(mutex_);
  cookie.domain = from.host;
  cookie.hostOnly = true;
  if (parsed->hasDomain) {
    // RFC 6265 5.3 steps 5 and 6: a domain cookie for a domain the host is under that is not
    // a public suffix; a public suffix that is the host itself gives a host-only cookie. An
    // address, and any host when no list tells the suffixes, gets a host-only one.
    if (!DomainMatches(from, parsed->domain)) return false;
    const bool known = suffixes_->Known();
    const bool isPublic = known && suffixes_->IsPublic(parsed->domain);
    if (isPublic && parsed->domain != from.host) return false;
    if (known && !isPublic && !IsAddress(from)) {
      cookie.domain = parsed->domain;
      cookie.hostOnly = false;
    }
  }
  return AddLocked(std::move(cookie), now);
}

void CookieJar::StoreFrom(const Url& from, const std::vector<std::string>& fieldLines,
                          Clock::time_point now) {
  for (const std::string& line : fieldLines) {
    std::string_view name, value;
    if (FieldParts(line, name, value) && EqualNoCase(name, "Set-Cookie")) Store(from, value, now);
  }
}

bool CookieJar::Add(Cookie cookie, Clock::time_point now) {
  cookie.domain = LowerCased(cookie.domain);
  if (!cookie.domain.empty() && cookie.domain.front() == '.') cookie.domain.erase(0, 1);
  const std::lock_guard lock(mutex_);
  if (!cookie.hostOnly && suffixes_->Known() && suffixes_->IsPublic(cookie.domain)) return false;
  return AddLocked(std::move(cookie), now);
}

bool CookieJar::AddLocked(Cookie cookie, Clock::time_point now) {
  // A domain beginning with "#" or "." is no host, and would read back from a file as a
  // comment or as another domain.
  if (cookie.name.empty() || cookie.domain.empty() || cookie.domain.front() == '#' ||
      cookie.domain.front() == '.' || cookie.path.empty() || cookie.path.front() != '/' ||
      HasControl(cookie.name) || HasControl(cookie.value) || HasControl(cookie.domain) ||
      HasControl(cookie.path) || cookie.name.find_first_of("=;") != std::string::npos ||
      cookie.value.find(';') != std::string::npos ||
      cookie.name.size() + cookie.value.size() > limits_.cookieSize)
    return false;
  // RFC 6265 5.3 step 11: the cookie of the same name, domain and path is replaced, keeping
  // its place in the order; an expiry in the past only deletes it.
  const auto same = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) {
    return kept.cookie.name == cookie.name && kept.cookie.domain == cookie.domain &&
           kept.cookie.path == cookie.path;
  });
  const std::uint64_t created = same != kept_.end() ? same->created : ++ticks_;
  if (same != kept_.end()) kept_.erase(same);
  if (Expired(cookie, now)) return false;
  const std::string domain = cookie.domain;
  Kept kept{std::move(cookie), created, ++ticks_};
  kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), kept,
                                [](const Kept& a, const Kept& b) { return a.created < b.created; }),
               std::move(kept));
  Evict(domain);
  return true;
}

// RFC 6265 6.1: past a limit, the cookie used least lately goes.
void CookieJar::Evict(const std::string& domain) {
  const auto leastUsed = [&](auto keep) {
    auto least = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (keep(*it) && (least == kept_.end() || it->used < least->used)) least = it;
    return least;
  };
  const auto ofDomain = [&](const Kept& kept) { return kept.cookie.domain == domain; };
  while (static_cast<std::size_t>(std::count_if(kept_.begin(), kept_.end(), ofDomain)) >
         limits_.perDomain)
    kept_.erase(leastUsed(ofDomain));
  while (kept_.size() > limits_.total) kept_.erase(leastUsed([](const Kept&) { return true; }));
}

std::string CookieJar::CookieFieldFor(const Url& to, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                             [&](const Kept& kept) { return Expired(kept.cookie, now); }),
              kept_.end());
  std::vector<Kept*> chosen;
  for (Kept& kept : kept_)
    if (Matches(kept.cookie, to)) chosen.push_back(&kept);
  // RFC 6265 5.4 step 2: longer paths first, then the earlier stored; kept_ is in the order
  // of storing, which a stable sort keeps.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Kept* a, const Kept* b) {
    return a->cookie.path.size() > b->cookie.path.size();
  });
  std::string field;
  for (Kept* kept : chosen) {
    kept->used = ++ticks_;
    if (!field.empty()) field += "; ";
    field += kept->cookie.name + "=" + kept->cookie.value;
  }
  return field;
}

std::vector<Cookie> CookieJar::Cookies(Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  std::vector<Cookie> cookies;
  for (const Kept& kept : kept_)
    if (!Expired(kept.cookie, now)) cookies.push_back(kept.cookie);
  return cookies;
}

void CookieJar::DropSessionCookies() {
  const std::lock_guard lock(mutex_);
  kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                             [](const Kept& kept) { return !kept.cookie.persistent; }),
              kept_.end());
}

void CookieJar::Clear() {
  const std::lock_guard lock(mutex_);
  kept_.clear();
}

namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

std::vector<std::string_view> TabFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// One line of the Netscape file, or nullopt when it holds no cookie.
std::optional<Cookie> NetscapeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Cookie cookie;
  if (line.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix) {
    cookie.httpOnly = true;
    line.remove_prefix(kHttpOnlyPrefix.size());
  } else if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  const std::vector<std::string_view> fields = TabFields(line);
  // curl reads a line without a value (six fields) as an empty value.
  if (fields.size() != 7 && fields.size() != 6) return std::nullopt;
  std::int64_t expires = 0;
  const std::string_view seconds = fields[4];
  const auto [end, error] =
      std::from_chars(seconds.data(), seconds.data() + seconds.size(), expires);
  if (seconds.empty() || end != seconds.data() + seconds.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) expires = kLatestSeconds;
  cookie.domain = fields[0];
  cookie.hostOnly = !EqualNoCase(fields[1], "TRUE");
  cookie.path = fields[2];
  cookie.secure = EqualNoCase(fields[3], "TRUE");
  cookie.persistent = expires != 0;
  cookie.expires = FromUnixSeconds(expires);
  cookie.name = fields[5];
  if (fields.size() == 7) cookie.value = fields[6];
  return cookie;
}

}  // namespace

Outcome CookieJar::ReadNetscape(std::string_view text, std::size_t& count, Clock::time_point now) {
  count = 0;
  if (text.find('\0') != std::string_view::npos)
    return Failed(OutcomeKind::BadInput, "The cookie file holds a NUL byte");
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    if (std::optional<Cookie> cookie = NetscapeLine(line))
      if (Add(std::move(*cookie), now)) ++count;
  }
  return Succeeded();
}

std::string CookieJar::NetscapeText(Clock::time_point now) const {
  std::string text =
      "# Netscape HTTP Cookie File\n"
      "# Written by telwire: one cookie a line, the fields parted by tabs.\n\n";
  for (const Cookie& cookie : Cookies(now)) {
    const std::string_view yes = "TRUE", no = "FALSE";
    text += std::string(cookie.httpOnly ? kHttpOnlyPrefix : "") + (cookie.hostOnly ? "" : ".") +
            cookie.domain + "\t" + std::string(cookie.hostOnly ? no : yes) + "\t" + cookie.path +
            "\t" + std::string(cookie.secure ? yes : no) + "\t" +
            std::to_string(
                cookie.persistent ? std::max<std::int64_t>(UnixSeconds(cookie.expires), 1) : 0) +
            "\t" + cookie.name + "\t" + cookie.value + "\n";
  }
  return text;
}

}  // namespace telwire
