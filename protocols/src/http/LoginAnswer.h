#pragma once
// A request's login answering a 401: the strongest challenge the server offers that the login
// can answer. Not installed.

#include <map>
#include <mutex>
#include <string>

#include "telwire/HttpAuthentication.h"
#include "telwire/HttpTransfer.h"
#include "telwire/Url.h"

namespace telwire {

/// The Authorization value answering the 401 response's WWW-Authenticate challenges with the
/// request's login, for the method and URL it goes to: Digest with SHA-256 before Digest with
/// MD5 before Basic. Basic over plain http only when the login allows it. A failure, with the
/// response's status line, when no challenge can be answered.
Outcome AnswerChallenges(const HttpResponse& response, const HttpLogin& login,
                         std::string_view method, const Url& url, std::string& authorization,
                         HttpChallenge* digest = nullptr);

/// The Digest challenges a session's logins answered, one per origin and user, so that its
/// later requests there answer them before any 401 (RFC 7616 3.3: a nonce serves again, with
/// the next nonce count), as a browser does; a server that no longer takes the nonce answers
/// 401 (stale=true) and the request answers that challenge instead. Only Digest is kept: it
/// sends a hash that serves for one method and target alone, never the password. Threads may
/// share it.
class KeptChallenges {
 public:
  /// The Authorization for a request with the login to the URL from the challenge kept for
  /// its origin and user, with the next nonce count; empty when none is kept.
  std::string AnswerAhead(const HttpLogin& login, std::string_view method, const Url& url);
  /// Keeps the Digest challenge answered for the URL's origin and the login's user (its nonce
  /// count was 1) in place of the one kept before.
  void Keep(const HttpChallenge& challenge, const HttpLogin& login, const Url& url);

 private:
  struct Kept {
    HttpChallenge challenge;
    unsigned long count = 1;  // the last nonce count sent
  };
  std::mutex mutex_;
  std::map<std::string, Kept> kept_;  // by origin and user
};

}  // namespace telwire
