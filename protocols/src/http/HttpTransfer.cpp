#include "telwire/HttpTransfer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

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

}  // namespace telwire
