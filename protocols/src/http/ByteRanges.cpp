/*
 * Turns byte ranges into request text and holds what a 206 claims to send against what was asked,
 * by the same comparison for a single part and for the parts of a multipart body. CheckHead comes
 * first: it decides whether the body is multipart and stores the boundary that the later calls go
 * by. Take is then a state machine fed with chunks of any size; it passes whole lines to TakeLine,
 * and the blank line after a part's header leads to StartData, which sets how many data bytes to
 * count off. A fault is kept as text until Checked makes it the outcome.
 */
#include "http/ByteRanges.h"

#include <algorithm>
#include <utility>

#include "http/HttpText.h"

namespace telwire {
namespace {

// A part's header line, and the whole header, past which a multipart body is broken.
constexpr std::size_t kPartLineLimit = 8 * 1024;
constexpr std::size_t kPartHeaderLimit = 64 * 1024;

// Accepts digits alone, no sign or space. Nineteen of them at most stay below 2^64, so the sum
// needs no overflow check. After a false return, into may hold part of a number.
bool ReadNumber(std::string_view text, std::uint64_t& into) {
  if (text.empty() || text.size() > 19) return false;
  into = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    into = into * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Where a range asked for starts and ends in a representation of total bytes (-1: unknown);
// nullopt for one that cannot be met (it starts past the end). An end that cannot be known is
// UINT64_MAX.
struct Span {
  std::uint64_t first = 0, last = UINT64_MAX;
  // False for a suffix of a representation of unknown size: first is then 0 and says nothing.
  bool firstKnown = true;
};
std::optional<Span> Resolved(const HttpByteRange& range, std::int64_t total) {
  const bool known = total >= 0;
  // An unknown total of -1 wraps to a huge number here, so size counts only where known is true.
  const auto size = static_cast<std::uint64_t>(total);
  Span span;
  if (!range.first) {  // a suffix: the last *range.last bytes
    if (!known) return Span{0, UINT64_MAX, false};
    // A suffix longer than the whole starts at 0: the last 500 bytes of 1200 are 700-1199, of 300
    // they are 0-299.
    span.first = size > *range.last ? size - *range.last : 0;
    span.last = size - 1;
  } else {
    span.first = *range.first;
    span.last = range.last ? *range.last : UINT64_MAX;
    if (known) {
      if (span.first >= size) return std::nullopt;
      span.last = std::min(span.last, size - 1);
    }
  }
  return span;
}

// The boundary parameter of a multipart Content-Type (RFC 2046 5.1.1), quoted or not.
std::string BoundaryOf(std::string_view type) {
  for (std::size_t at = type.find(';'); at != std::string_view::npos; at = type.find(';', at)) {
    ++at;
    const std::size_t equals = type.find('=', at);
    if (equals == std::string_view::npos) break;
    // A parameter without "=" runs into the next name and does not match, but the search resumes
    // at the following ";", so "; a; boundary=x" still gives x.
    if (!EqualNoCase(WithoutSpaces(type.substr(at, equals - at)), "boundary")) continue;
    std::string_view value = WithoutSpaces(type.substr(equals + 1));
    if (!value.empty() && value.front() == '"') {
      const std::size_t close = value.find('"', 1);
      return close == std::string_view::npos ? "" : std::string(value.substr(1, close - 1));
    }
    return std::string(value.substr(0, value.find(';')));
  }
  return "";
}

std::string Shown(const HttpContentRange& part) {
  return "bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
         (part.total < 0 ? "*" : std::to_string(part.total));
}

}  // namespace

std::string RangeFieldValue(const std::vector<HttpByteRange>& ranges) {
  std::string value = "bytes=";
  for (const HttpByteRange& range : ranges) {
    // "bytes=" is six characters, so a comma goes before each range but the first.
    if (value.size() > 6) value += ',';
    if (range.first) value += std::to_string(*range.first);
    value += '-';
    if (range.last) value += std::to_string(*range.last);
  }
  return value;
}

Outcome CheckRanges(const std::vector<HttpByteRange>& ranges) {
  for (const HttpByteRange& range : ranges) {
    // Resolved reads a suffix's last without a test, so a range with neither end must fail here.
    // 5-5 is one byte and passes.
    const bool broken = (!range.first && (!range.last || *range.last == 0)) ||
                        (range.first && range.last && *range.last < *range.first);
    if (broken)
      return Failed(OutcomeKind::BadInput,
                    "The range \"" + RangeFieldValue({range}).substr(6) + "\" holds no bytes");
  }
  return Succeeded();
}

std::optional<HttpContentRange> ParseContentRange(std::string_view value) {
  value = WithoutSpaces(value);
  if (value.size() < 6 || !EqualNoCase(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = WithoutSpaces(value.substr(6));
  const std::size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  HttpContentRange range;
  std::uint64_t total = 0;
  if (!ReadNumber(value.substr(0, dash), range.first) ||
      !ReadNumber(value.substr(dash + 1, slash - dash - 1), range.last) || range.last < range.first)
    return std::nullopt;
  const std::string_view rest = value.substr(slash + 1);
  if (rest != "*") {
    // Nineteen digits can exceed what the signed total holds. Positions count from 0, so 0-499/500
    // passes and 0-499/499 does not; a total of 0 fails too, which keeps size - 1 in Resolved from
    // wrapping.
    if (!ReadNumber(rest, total) || total > INT64_MAX || range.last >= total) return std::nullopt;
    range.total = static_cast<std::int64_t>(total);
  }
  return range;
}

// Start and end may be met by different ranges: with 0-99 and 100-199 asked for, a joined 0-199
// starts as the first and ends as the second.
bool PartWasAsked(const HttpContentRange& part, const std::vector<HttpByteRange>& asked) {
  bool starts = false, ends = false;
  for (const HttpByteRange& range : asked) {
    const std::optional<Span> span = Resolved(range, part.total);
    if (!span) continue;
    starts = starts || !span->firstKnown || span->first == part.first;
    // Of a representation whose size is not told, a range may end short of what was asked.
    ends = ends || span->last == part.last ||
           (part.total < 0 && part.last >= span->first && part.last <= span->last);
  }
  return starts && ends;
}

// Both arguments are kept by reference and must outlive this object.
RangeCheck::RangeCheck(const std::vector<HttpByteRange>& asked, HttpResponse& response)
    : asked_(asked), response_(response) {}

Outcome RangeCheck::CheckHead() {
  if (asked_.empty() || response_.status != 206) return Succeeded();
  const auto bad = [this](std::string why) {
    return Failed(OutcomeKind::BadReply, "The server's 206 " + std::move(why), response_.statusLine,
                  response_.status);
  };
  const std::string type = FieldValue(response_, "Content-Type").value_or("");
  if (type.size() >= 20 && EqualNoCase(type.substr(0, 20), "multipart/byteranges")) {
    boundary_ = BoundaryOf(type);
    // RFC 2046 allows a boundary 70 characters at most.
    if (boundary_.empty() || boundary_.size() > 70)
      return bad("names no boundary for its parts (\"Content-Type: " + type + "\")");
    multipart_ = true;
    return Succeeded();
  }
  const auto field = FieldValue(response_, "Content-Range");
  if (!field) return bad("has no Content-Range");
  const auto part = ParseContentRange(*field);
  if (!part) return bad("has a broken Content-Range (\"" + *field + "\")");
  if (!PartWasAsked(*part, asked_))
    return bad("sends " + Shown(*part) + ", which is not the range asked for (" +
               RangeFieldValue(asked_) + ")");
  response_.ranges.push_back(*part);
  return Succeeded();
}

// The returned sink holds this, so the RangeCheck must outlive it. Take sees a chunk before body
// does, so a chunk with a fault is withheld whole.
ByteSink RangeCheck::Sink(const ByteSink& body) {
  if (!multipart_) return body;
  return [this, body](std::string_view bytes) { return Take(bytes) && body(bytes); };
}

Outcome RangeCheck::Checked(Outcome finished) const {
  // The fault comes before finished, since it made the sink return false and so caused whatever
  // the transfer reports.
  if (!fault_.empty())
    return Failed(OutcomeKind::BadReply, "The server's 206 " + fault_, response_.statusLine,
                  response_.status);
  if (finished && multipart_ && state_ != State::Epilogue)
    return Failed(OutcomeKind::BadReply,
                  "The server's 206 ended before the closing delimiter of its parts",
                  response_.statusLine, response_.status);
  return finished;
}

// Returns false so that a caller can record the fault and stop in one statement. The text
// continues "The server's 206 ".
bool RangeCheck::Fault(std::string why) {
  fault_ = std::move(why);
  return false;
}

// The body is read by the parts' lengths, which their Content-Range gives: the data may hold
// the boundary, the delimiter after it may not be missing.
bool RangeCheck::Take(std::string_view bytes) {
  const std::string delimiter = "\r\n--" + boundary_;
  while (!bytes.empty()) {
    switch (state_) {
      case State::Data: {
        // The minimum is taken in 64 bits, as a part may be longer than size_t can hold; the
        // result fits, being no more than the chunk.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, bytes.size()));
        dataLeft_ -= n;
        bytes.remove_prefix(n);
        if (dataLeft_ == 0) state_ = State::Delimiter;
        break;
      }
      case State::Delimiter:
        // Matched byte by byte, with matched_ kept between calls, because a delimiter may be split
        // across chunks.
        if (bytes.front() != delimiter[matched_])
          return Fault("has a part longer than its Content-Range (" +
                       Shown(response_.ranges.back()) + ")");
        bytes.remove_prefix(1);
        if (++matched_ == delimiter.size()) {
          matched_ = 0;
          state_ = State::AfterDelimiter;
        }
        break;
      case State::Epilogue: return true;
      default: {
        const std::size_t end = bytes.find('\n');
        const std::size_t n = end == std::string_view::npos ? bytes.size() : end + 1;
        line_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        // Tested before the line is complete, so that a line without an end cannot grow line_
        // chunk after chunk.
        if (line_.size() > kPartLineLimit)
          return Fault("has a line of more than " + std::to_string(kPartLineLimit) +
                       " bytes among its parts");
        if (line_.back() != '\n') break;
        std::string_view line(line_);
        line.remove_suffix(line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1);
        const bool taken = TakeLine(line);
        // Cleared only now, because line is a view into line_ that TakeLine reads.
        line_.clear();
        if (!taken) return false;
      }
    }
  }
  return true;
}

bool RangeCheck::TakeLine(std::string_view line) {
  switch (state_) {
    case State::Preamble:
      // RFC 2046 5.1.1: lines before the first delimiter are no part; transport padding
      // (spaces and tabs) may follow a delimiter.
      if (WithoutSpaces(line) == "--" + boundary_) state_ = State::PartHeader;
      headerBytes_ += line.size();
      if (headerBytes_ > kPartHeaderLimit) return Fault("has no parts where they should begin");
      return true;
    case State::AfterDelimiter: {
      // The rest of the delimiter's line: nothing means another part, "--" the end. A longer word
      // that merely begins with the boundary leaves text here and is refused.
      const std::string_view rest = WithoutSpaces(line);
      if (rest == "--") {
        state_ = State::Epilogue;
        return true;
      }
      if (!rest.empty()) return Fault("has a broken delimiter between its parts");
      state_ = State::PartHeader;
      headerBytes_ = 0;
      // Without this, a part lacking a Content-Range would pass with the previous part's.
      partRange_.reset();
      return true;
    }
    default: break;
  }
  // Only PartHeader gets this far. The 2 stands for the line ending that Take removed.
  headerBytes_ += line.size() + 2;
  if (headerBytes_ > kPartHeaderLimit)
    return Fault("has a part's header of more than " + std::to_string(kPartHeaderLimit) + " bytes");
  if (line.empty()) return StartData();
  std::string_view name, value;
  if (!FieldParts(line, name, value)) return Fault("has a broken header line in a part");
  // Other well-formed fields are passed over; of several Content-Range fields the last counts.
  if (EqualNoCase(name, "Content-Range")) {
    partRange_ = ParseContentRange(value);
    if (!partRange_)
      return Fault("has a part with a broken Content-Range (\"" + std::string(value) + "\")");
  }
  return true;
}

bool RangeCheck::StartData() {
  if (!partRange_) return Fault("has a part with no Content-Range");
  // Ranges may be joined but not split, so there can be no more parts than ranges. The list in the
  // response serves as the count of parts so far.
  if (response_.ranges.size() >= asked_.size())
    return Fault("sends more parts than the " + std::to_string(asked_.size()) +
                 " ranges asked for");
  if (!PartWasAsked(*partRange_, asked_))
    return Fault("sends " + Shown(*partRange_) + ", which is not a range asked for (" +
                 RangeFieldValue(asked_) + ")");
  response_.ranges.push_back(*partRange_);
  // Both ends are included: 0-499 is 500 bytes. ParseContentRange refuses a last below first, so
  // at least one byte is due.
  dataLeft_ = partRange_->last - partRange_->first + 1;
  state_ = State::Data;
  return true;
}

}  // namespace telwire
