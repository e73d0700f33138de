#pragma once
// A session of HTTP transfers: any number of requests (HttpTransfer.h), each connection kept
// after a whole response for the next request to the same origin (RFC 9112 9.3), and a secure
// connection's TLS session kept so that the next connection to that origin resumes it instead
// of a full handshake.
//
// Threads: a session may be shared. Several threads may call Transfer on one session at once;
// each transfer then runs on a connection of its own (none is ever handed to two transfers),
// and only taking and returning connections is done under the session's lock. A session must
// outlive the transfers under way on it.

#include <chrono>
#include <cstddef>
#include <memory>

#include "telwire/Export.h"
#include "telwire/HttpTransfer.h"

namespace telwire {

/// What a session keeps between requests.
struct TELWIRE_API HttpSessionLimits {
  /// Idle connections kept for one origin (scheme, host, port and TLS options), and in all;
  /// past either the longest idle one is closed. 0 keeps none: each request then asks the
  /// server to close ("Connection: close"), as TransferPage's do.
  std::size_t perOrigin = 4;
  std::size_t total = 16;
  /// A connection idle for longer is closed rather than used (servers close theirs after a
  /// minute or so: nginx after 75 s).
  std::chrono::milliseconds idle{60'000};
};

class TELWIRE_API HttpSession {
 public:
  explicit HttpSession(HttpSessionLimits limits = {});
  /// Closes the connections it keeps.
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// TransferPage on the session: on a kept connection to the request's origin when it has
  /// one the server has not closed meanwhile, else on a new one. A GET or HEAD whose kept
  /// connection ends before any byte of the answer is sent once more on a new connection; a
  /// POST never is (the server may have acted on it): it fails as the connection ended. A
  /// connection is kept after a response that came whole, framed by its length or its chunks,
  /// when neither side asked to close it; never after a failure, a body not read to its end
  /// (the sink stopped, a cap), or a redirect to another origin.
  Outcome Transfer(const HttpRequest& request, HttpResponse& response, const ByteSink& body);

  /// The cookie jar of the requests that carry none of their own; null for none.
  void UseCookies(std::shared_ptr<CookieJar> jar);
  std::shared_ptr<CookieJar> Cookies() const;

  /// The connections kept idle at this moment.
  std::size_t IdleConnections() const;
  /// Closes every idle connection and forgets the kept TLS sessions.
  void Clear();

 private:
  class Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace telwire
