#include "telwire/HttpForm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "http/HttpText.h"
#include "telwire/MailContent.h"

namespace telwire {
namespace {

// A stretch of the body: bytes of the form's own (the parts' headers, the text values, the
// delimiters), or a file's.
struct Segment {
  std::string text;
  BodyOpener file;
  std::uint64_t length = 0;
};

// RFC 7578 4.2 leaves the escaping to the sender; browsers (and so servers' form readers)
// send a quote, CR and LF as %22, %0D and %0A inside the quoted string.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"')
      quoted += "%22";
    else if (c == '\r')
      quoted += "%0D";
    else if (c == '\n')
      quoted += "%0A";
    else
      quoted += c;
  }
  return quoted + "\"";
}

// RFC 2046 5.1.1: at most 70 characters; 128 random bits after the dashes.
std::string RandomBoundary() {
  std::random_device random;
  std::string boundary(24, '-');
  for (int i = 0; i < 4; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
    boundary += word;
  }
  return boundary;
}

std::string PartHead(const HttpFormPart& part) {
  std::string head = "Content-Disposition: form-data; name=" + Quoted(part.name);
  const bool isFile = part.bytes != nullptr;
  if (isFile || !part.fileName.empty()) head += "; filename=" + Quoted(part.fileName);
  const std::string type = !part.type.empty() ? part.type
                           : isFile           ? ContentTypeOf(part.fileName)
                                              : "";
  if (!type.empty()) head += "\r\nContent-Type: " + type;
  return head + "\r\n\r\n";
}

// The body's source: its segments in order, each file opened when it is reached and held to
// the length it was given.
class FormSource {
 public:
  explicit FormSource(std::shared_ptr<const std::vector<Segment>> segments)
      : segments_(std::move(segments)) {}

  std::ptrdiff_t operator()(char* buffer, std::size_t capacity) {
    std::size_t filled = 0;
    while (filled < capacity && index_ < segments_->size()) {
      const Segment& segment = (*segments_)[index_];
      if (!segment.file) {
        const std::size_t n = std::min(capacity - filled, segment.text.size() - offset_);
        std::memcpy(buffer + filled, segment.text.data() + offset_, n);
        filled += n;
        offset_ += n;
        if (offset_ == segment.text.size()) Next();
        continue;
      }
      if (!file_) file_ = segment.file();
      if (!file_) return -1;
      if (offset_ == segment.length) {
        // A file that grew since its length was taken would not fit the Content-Length.
        char more;
        if (file_(&more, 1) != 0) return -1;
        Next();
        continue;
      }
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(capacity - filled, segment.length - offset_));
      const std::ptrdiff_t n = file_(buffer + filled, want);
      if (n <= 0) return -1;  // failed, or shorter than its length
      const std::size_t taken = std::min(static_cast<std::size_t>(n), want);
      filled += taken;
      offset_ += taken;
    }
    return static_cast<std::ptrdiff_t>(filled);
  }

 private:
  void Next() {
    ++index_;
    offset_ = 0;
    file_ = nullptr;
  }

  std::shared_ptr<const std::vector<Segment>> segments_;
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
  ByteSource file_;
};

}  // namespace

Outcome AttachForm(HttpRequest& request, const std::vector<HttpFormPart>& parts) {
  if (request.method == HttpMethod::Head)
    return Failed(OutcomeKind::BadInput, "A HEAD request carries no form");
  std::string text;  // every text the boundary must not occur in
  for (const HttpFormPart& part : parts) {
    if (part.type.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Failed(OutcomeKind::BadInput,
                    "The type of the form's part \"" + part.name + "\" holds a line break");
    text += PartHead(part);
    if (!part.bytes) text += part.value;
  }
  std::string boundary = RandomBoundary();
  while (text.find(boundary) != std::string::npos) boundary = RandomBoundary();

  auto segments = std::make_shared<std::vector<Segment>>();
  const auto addText = [&](const std::string& bytes) {
    if (segments->empty() || segments->back().file) segments->emplace_back();
    segments->back().text += bytes;
  };
  std::uint64_t length = 0;
  for (const HttpFormPart& part : parts) {
    addText("--" + boundary + "\r\n" + PartHead(part));
    if (part.bytes) {
      segments->push_back({"", part.bytes, part.length});
      length += part.length;
    } else {
      addText(part.value);
    }
    addText("\r\n");
  }
  addText("--" + boundary + "--\r\n");
  for (const Segment& segment : *segments) length += segment.text.size();

  if (request.method == HttpMethod::Get) request.method = HttpMethod::Post;
  auto& fields = request.fields;
  fields.erase(
      std::remove_if(fields.begin(), fields.end(),
                     [](const HttpField& f) { return EqualNoCase(f.name, "Content-Type"); }),
      fields.end());
  fields.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  request.bodyLength = length;
  request.body = [segments]() -> ByteSource { return FormSource(segments); };
  return Succeeded();
}

}  // namespace telwire
