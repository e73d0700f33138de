#include "telwire/HttpTransfer.h"

#include <cstring>
#include <memory>
#include <utility>

#include "telwire/HttpSession.h"

namespace telwire {

bool IsIdempotent(HttpMethod method, std::string_view methodName) {
  if (method != HttpMethod::Custom) return method != HttpMethod::Post;
  for (const std::string_view name : {"PUT", "DELETE", "OPTIONS", "TRACE"})
    if (methodName == name) return true;
  return false;
}

BodyOpener BodyFromBytes(std::string bytes) {
  const auto held = std::make_shared<const std::string>(std::move(bytes));
  return [held] {
    return ByteSource([held, offset = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
      const std::size_t n = std::min(capacity, held->size() - offset);
      std::memcpy(buffer, held->data() + offset, n);
      offset += n;
      return static_cast<std::ptrdiff_t>(n);
    });
  };
}

// One call, one connection: a session that keeps nothing, whose requests ask the server to
// close.
Outcome TransferPage(const HttpRequest& request, HttpResponse& response, const ByteSink& sink) {
  HttpSession session(HttpSessionLimits{0, 0, {}});
  return session.Transfer(request, response, sink);
}

}  // namespace telwire
