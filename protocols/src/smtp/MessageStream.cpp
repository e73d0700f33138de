#include "smtp/MessageStream.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace telwire {
namespace {

constexpr std::size_t kLongestLine = 998;
// RFC 2045 6.7 (5), 6.8: encoded lines of at most 76 characters.
constexpr std::size_t kEncodedLine = 76;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// Whether the line (from its first byte) begins like one of our boundary delimiters.
bool LooksLikeDelimiter(std::string_view lineStart) { return lineStart.substr(0, 4) == "--=_"; }

// RFC 2231 7: the characters that may stand as they are in an extended parameter value.
bool IsAttributeChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && !std::strchr("*'%()<>@,;:\\\"/[]?=", c);
}

// A block at a time: the bytes ORed together for 8-bit ones (a loop the compiler vectorizes),
// NUL and the line ends found with memchr.
class TextSurveyor {
 public:
  explicit TextSurveyor(TextSurvey& survey) : survey_(survey) {}
  void Add(std::string_view block) {
    unsigned char all = 0;
    for (const char c : block) all |= static_cast<unsigned char>(c);
    if (all & 0x80) survey_.eightBit = true;
    if (std::memchr(block.data(), '\0', block.size())) survey_.needsEncoding = true;
    // Each of the two line ends is looked for again only once the last one found is passed.
    std::size_t at = 0, lf = Find(block, 0, '\n'), cr = Find(block, 0, '\r');
    while (at < block.size()) {
      if (lf < at) lf = Find(block, at, '\n');
      if (cr < at) cr = Find(block, at, '\r');
      const std::size_t end = std::min(lf, cr);
      AddToLine(block.substr(at, end - at));
      if (end == block.size()) break;
      line_ = 0;
      head_.clear();
      at = end + 1;
    }
  }

 private:
  static std::size_t Find(std::string_view block, std::size_t at, char c) {
    const void* found = std::memchr(block.data() + at, c, block.size() - at);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - block.data())
                 : block.size();
  }
  void AddToLine(std::string_view run) {
    line_ += run.size();
    if (line_ > kLongestLine) survey_.needsEncoding = true;
    if (head_.size() < 4) {
      head_.append(run.substr(0, 4 - head_.size()));
      if (LooksLikeDelimiter(head_)) survey_.needsEncoding = true;
    }
  }
  TextSurvey& survey_;
  std::size_t line_ = 0;
  std::string head_;  // the line's first bytes
};

}  // namespace

bool SurveyText(const PartOpener& part, TextSurvey& survey) {
  survey = {};
  if (!part) return true;
  const ByteSource source = part();
  std::string block(256 * 1024, '\0');
  TextSurveyor surveyor(survey);
  for (;;) {
    const std::ptrdiff_t n = source(block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) return true;
    surveyor.Add(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

std::string NewBoundary() {
  std::random_device random;
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string boundary = "=_";
  for (int i = 0; i < 32; ++i) boundary += kChars[random() % 36];
  return boundary;
}

std::string DispositionField(std::string_view fileName) {
  const std::size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  // A short ASCII name in quotes, on a line of its own within 76 characters.
  std::string quoted;
  for (const char c : fileName) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  const bool plain =
      quoted.size() <= 62 && std::all_of(fileName.begin(), fileName.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
      });
  std::string field = "Content-Disposition: attachment;";
  if (plain) return field + "\r\n filename=\"" + quoted + "\"\r\n";
  // RFC 2231 3, 4: the value in UTF-8, percent-encoded, cut into numbered pieces on lines of
  // their own.
  std::vector<std::string> pieces(1);
  for (const char c : fileName) {
    const auto byte = static_cast<unsigned char>(c);
    std::string one = IsAttributeChar(byte) ? std::string(1, c)
                                            : std::string{'%', kHex[byte >> 4], kHex[byte & 15]};
    if (pieces.back().size() + one.size() > 48) pieces.emplace_back();
    pieces.back() += one;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    field += "\r\n filename*" + std::to_string(i) + "*=" + (i == 0 ? "UTF-8''" : "") + pieces[i] +
             (i + 1 < pieces.size() ? ";" : "");
  }
  return field + "\r\n";
}

void MessageStream::AddText(std::string text) {
  if (!segments_.empty() && !segments_.back().part)
    segments_.back().text += text;
  else
    segments_.push_back({std::move(text), {}, PartEncoding::AsItIs});
}

void MessageStream::AddPart(PartOpener part, PartEncoding encoding) {
  segments_.push_back({{}, std::move(part), encoding});
}

std::ptrdiff_t MessageStream::Read(char* buffer, std::size_t capacity) {
  std::size_t given = 0;
  while (given < capacity) {
    if (pendingAt_ < pending_.size()) {
      const std::size_t n = std::min(capacity - given, pending_.size() - pendingAt_);
      std::memcpy(buffer + given, pending_.data() + pendingAt_, n);
      pendingAt_ += n;
      given += n;
      continue;
    }
    pending_.clear();
    pendingAt_ = 0;
    if (segment_ == segments_.size()) break;
    Segment& segment = segments_[segment_];
    if (!segment.part) {
      pending_.swap(segment.text);
      ++segment_;
      continue;
    }
    if (!open_) {
      source_ = segment.part();
      open_ = true;
      carry_.clear();
      column_ = 0;
      afterCR_ = false;
      heldBlank_ = 0;
    }
    if (segment.encoding == PartEncoding::AsItIs) {
      // Read straight into the caller's buffer: nothing to change.
      const std::ptrdiff_t n = source_(buffer + given, capacity - given);
      if (n < 0) return -1;
      if (n == 0) {
        open_ = false;
        source_ = nullptr;
        ++segment_;
      }
      given += static_cast<std::size_t>(n);
      continue;
    }
    const std::ptrdiff_t n = source_(block_->data(), block_->size());
    if (n < 0) return -1;
    if (n == 0) {
      Flush();
      open_ = false;
      source_ = nullptr;
      ++segment_;
    } else {
      Encode(std::string_view(block_->data(), static_cast<std::size_t>(n)));
    }
  }
  return static_cast<std::ptrdiff_t>(given);
}

void MessageStream::Encode(std::string_view bytes) {
  const PartEncoding encoding = segments_[segment_].encoding;
  if (encoding == PartEncoding::Base64) {
    std::size_t i = 0;
    // An unfinished group of the last block first.
    while (!carry_.empty() && carry_.size() < 3 && i < bytes.size()) carry_ += bytes[i++];
    auto group = [this](const unsigned char* b) {
      const std::uint32_t v = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
      const char out[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63],
                           kBase64[v & 63]};
      pending_.append(out, 4);
      column_ += 4;
      if (column_ == kEncodedLine) {
        pending_ += "\r\n";
        column_ = 0;
      }
    };
    if (carry_.size() == 3) {
      group(reinterpret_cast<const unsigned char*>(carry_.data()));
      carry_.clear();
    }
    pending_.reserve(pending_.size() + (bytes.size() - i) / 3 * 4 + (bytes.size() - i) / 28 + 8);
    for (; i + 3 <= bytes.size(); i += 3) group(reinterpret_cast<const unsigned char*>(&bytes[i]));
    carry_.append(bytes.substr(i));
    return;
  }
  // Quoted-printable (RFC 2045 6.7) of a text: its line ends as CR LF, a blank before one
  // encoded, a soft line break before the 76th character.
  auto put = [this](std::string_view token) {
    if (column_ + token.size() > kEncodedLine - 1) {
      pending_ += "=\r\n";
      column_ = 0;
    }
    pending_.append(token);
    column_ += token.size();
  };
  auto encoded = [&](unsigned char c) {
    const char token[3] = {'=', kHex[c >> 4], kHex[c & 15]};
    put(std::string_view(token, 3));
  };
  auto lineEnd = [this, &encoded] {
    if (heldBlank_) encoded(static_cast<unsigned char>(heldBlank_));
    heldBlank_ = 0;
    pending_ += "\r\n";
    column_ = 0;
  };
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (afterCR_) {
      afterCR_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      afterCR_ = c == '\r';
      lineEnd();
      continue;
    }
    if (heldBlank_) {
      put(std::string_view(&heldBlank_, 1));
      heldBlank_ = 0;
    }
    if (c == ' ' || c == '\t') {
      heldBlank_ = c;
    } else if (byte > 0x20 && byte < 0x7F && c != '=' && !(column_ == 0 && c == '.')) {
      put(std::string_view(&c, 1));
    } else {
      encoded(byte);
    }
  }
}

void MessageStream::Flush() {
  if (segments_[segment_].encoding == PartEncoding::Base64) {
    if (!carry_.empty()) {
      unsigned char b[3] = {0, 0, 0};
      std::memcpy(b, carry_.data(), carry_.size());
      const std::uint32_t v = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
      pending_ += kBase64[v >> 18];
      pending_ += kBase64[(v >> 12) & 63];
      pending_ += carry_.size() == 2 ? kBase64[(v >> 6) & 63] : '=';
      pending_ += '=';
      column_ += 4;
      carry_.clear();
    }
    if (column_ > 0) pending_ += "\r\n";
    column_ = 0;
    return;
  }
  if (heldBlank_) {
    const char token[3] = {'=', kHex[heldBlank_ >> 4], kHex[heldBlank_ & 15]};
    if (column_ + 3 > kEncodedLine - 1) pending_ += "=\r\n";
    pending_.append(token, 3);
    heldBlank_ = 0;
  }
}

}  // namespace telwire
