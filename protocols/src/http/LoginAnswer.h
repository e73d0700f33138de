#pragma once
// A request's login answering a 401: the strongest challenge the server offers that the login
// can answer. Not installed.

#include <string>

#include "telwire/HttpTransfer.h"
#include "telwire/Url.h"

namespace telwire {

/// The Authorization value answering the 401 response's WWW-Authenticate challenges with the
/// request's login, for the method and URL it goes to: Digest with SHA-256 before Digest with
/// MD5 before Basic. Basic over plain http only when the login allows it. A failure, with the
/// response's status line, when no challenge can be answered.
Outcome AnswerChallenges(const HttpResponse& response, const HttpLogin& login,
                         std::string_view method, const Url& url, std::string& authorization);

}  // namespace telwire
