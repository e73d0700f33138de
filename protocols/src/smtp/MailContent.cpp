#include "telwire/MailContent.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "telwire/AsciiText.h"

namespace telwire {

PartOpener PartFromBytes(std::string bytes) {
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  return [kept]() -> ByteSource {
    return [kept, at = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
      const std::size_t n = std::min(capacity, kept->size() - at);
      std::copy_n(kept->data() + at, n, buffer);
      at += n;
      return static_cast<std::ptrdiff_t>(n);
    };
  };
}

std::string ContentTypeOf(std::string_view fileName) {
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {{"txt", "text/plain"},
                {"html", "text/html"},
                {"htm", "text/html"},
                {"csv", "text/csv"},
                {"css", "text/css"},
                {"ics", "text/calendar"},
                {"pdf", "application/pdf"},
                {"json", "application/json"},
                {"xml", "application/xml"},
                {"zip", "application/zip"},
                {"gz", "application/gzip"},
                {"tar", "application/x-tar"},
                {"doc", "application/msword"},
                {"odt", "application/vnd.oasis.opendocument.text"},
                {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                {"png", "image/png"},
                {"jpg", "image/jpeg"},
                {"jpeg", "image/jpeg"},
                {"gif", "image/gif"},
                {"svg", "image/svg+xml"},
                {"webp", "image/webp"},
                {"mp3", "audio/mpeg"},
                {"ogg", "audio/ogg"},
                {"mp4", "video/mp4"},
                {"eml", "message/rfc822"}};
  const std::size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string extension = LowerCased(fileName.substr(dot + 1));
  for (const auto& row : kTypes)
    if (extension == row.extension) return row.type;
  return "application/octet-stream";
}

}  // namespace telwire
