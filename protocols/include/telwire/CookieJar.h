#pragma once
// HTTP cookies as RFC 6265 keeps them: Set-Cookie fields taken from responses (5.2, 5.3), the
// Cookie field a request to a URL carries (5.4), and the Netscape cookie file that curl reads
// and writes. A request or a session carries a jar (HttpTransfer.h, HttpSession.h).
//
// Threads: one jar may serve several transfers at once; every call takes the jar's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/Export.h"
#include "telwire/Outcome.h"
#include "telwire/Url.h"

namespace telwire {

struct TELWIRE_API Cookie {
  using Clock = std::chrono::system_clock;
  std::string name;
  std::string value;
  /// The host, or for a domain cookie the domain, in lower case without a leading dot.
  std::string domain;
  /// Sent to that host alone, not to the hosts under the domain (no Domain attribute).
  bool hostOnly = true;
  std::string path = "/";
  /// Sent over https alone.
  bool secure = false;
  bool httpOnly = false;
  /// "Strict", "Lax", "None", or empty when none came; kept, and not written to a file.
  std::string sameSite;
  /// A session cookie has no expiry: it lasts as long as the jar.
  bool persistent = false;
  Clock::time_point expires{};
};

/// What a jar takes.
struct TELWIRE_API CookieJarLimits {
  /// Cookies kept for one domain, and in all; past either the one used least lately goes.
  std::size_t perDomain = 50;
  std::size_t total = 3000;
  /// The most bytes of a cookie's name and value together (RFC 6265 6.1).
  std::size_t cookieSize = 4096;
  /// The public suffix list (publicsuffix.org's format): a Domain attribute naming a public
  /// suffix ("com", "co.uk") makes no domain cookie. Without the list every Domain attribute
  /// is taken as host-only, since no suffix can be told from a registrable domain. A list is
  /// read once a process, on first need, for every jar that names it.
  std::string publicSuffixList = "/usr/share/publicsuffix/public_suffix_list.dat";
};

class TELWIRE_API CookieJar {
 public:
  using Clock = Cookie::Clock;

  explicit CookieJar(CookieJarLimits limits = {});
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  /// Takes one Set-Cookie field's value, received from the URL (RFC 6265 5.2, 5.3): false when
  /// the cookie is refused (no "name=", a control character, too long, a Domain the host is not
  /// under or that is a public suffix, Secure from plain http) and when it only deleted one (an
  /// expiry in the past).
  bool Store(const Url& from, std::string_view setCookie, Clock::time_point now = Clock::now());
  /// Every Set-Cookie field among the header lines of a response from the URL.
  void StoreFrom(const Url& from, const std::vector<std::string>& fieldLines,
                 Clock::time_point now = Clock::now());
  /// The Cookie field's value for a request to the URL ("a=1; b=2", longer paths first, then
  /// the older first); empty when no cookie goes.
  std::string CookieFieldFor(const Url& to, Clock::time_point now = Clock::now());

  /// Adds a cookie as it stands (read from a file, say), replacing the one of the same name,
  /// domain and path; false when it could never be sent (an empty name or domain, a path not
  /// starting with "/", a control character, too long, expired, a domain cookie for a public
  /// suffix).
  bool Add(Cookie cookie, Clock::time_point now = Clock::now());
  /// The cookies that have not expired, oldest first.
  std::vector<Cookie> Cookies(Clock::time_point now = Clock::now()) const;
  /// Drops every session cookie (a new session, curl's -j).
  void DropSessionCookies();
  void Clear();

  /// Reads the Netscape cookie file's text as curl does: one cookie a line of seven fields
  /// parted by tabs (domain, TRUE for a domain cookie, path, TRUE for Secure, expiry in Unix
  /// seconds or 0 for a session cookie, name, value), "#HttpOnly_" before an HttpOnly one's
  /// domain, "#" lines and empty ones skipped. A line of other fields, or a cookie Add
  /// refuses, is skipped; the outcome is BadInput only for text that is no cookie file at all
  /// (holding NUL). Returns the cookies taken through count.
  Outcome ReadNetscape(std::string_view text, std::size_t& count,
                       Clock::time_point now = Clock::now());
  /// The cookies in the Netscape file's form, as curl writes it: a domain cookie's domain with
  /// a leading dot, each line ending in "\n".
  std::string NetscapeText(Clock::time_point now = Clock::now()) const;

 private:
  class Suffixes;
  bool AddLocked(Cookie cookie, Clock::time_point now);
  void Evict(const std::string& domain);

  struct Kept {
    Cookie cookie;
    std::uint64_t created = 0;  // the order of first storing, kept by a replacement
    std::uint64_t used = 0;     // the order of last use, for eviction
  };
  const CookieJarLimits limits_;
  std::unique_ptr<Suffixes> suffixes_;
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
  std::uint64_t ticks_ = 0;
};

}  // namespace telwire
