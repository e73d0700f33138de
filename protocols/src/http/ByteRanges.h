#pragma once
// Ranges of a representation (RFC 9110 14): the Range field a request sends, and the check of
// a 206's parts against what it asked for, a multipart/byteranges body (RFC 9110 14.6) read as
// it streams to the caller's sink unchanged. Not installed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/HttpTransfer.h"

namespace telwire {

/// "bytes=0-499,1000-,-500": the Range field's value.
std::string RangeFieldValue(const std::vector<HttpByteRange>& ranges);

/// BadInput when a range is empty or runs backwards (500-499), or a suffix is of no bytes.
Outcome CheckRanges(const std::vector<HttpByteRange>& ranges);

/// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*"; nullopt for anything else, "bytes */TOTAL"
/// (a 416's) included.
std::optional<HttpContentRange> ParseContentRange(std::string_view value);

/// True when the part starts where a range asked for starts and ends where one ends, within
/// the representation: a server may join ranges that overlap or lie close (RFC 9110 14.2),
/// never send bytes beyond them.
bool PartWasAsked(const HttpContentRange& part, const std::vector<HttpByteRange>& asked);

/// The check of one response to a request that asked for ranges: a single part's
/// Content-Range when the header came, each part of a multipart/byteranges body as it streams.
class RangeCheck {
 public:
  RangeCheck(const std::vector<HttpByteRange>& asked, HttpResponse& response);

  /// For a 206: BadReply when its Content-Range is missing, broken or not a range asked for,
  /// or a multipart body names no boundary. Anything else passes.
  Outcome CheckHead();
  /// The sink to read the body to: the body itself, or for a multipart 206 the reader of its
  /// parts in front of it, which stops the transfer at the first fault.
  ByteSink Sink(const ByteSink& body);
  /// The body's outcome, or the parts' fault that stopped it, or BadReply for a multipart body
  /// that ended before its closing delimiter.
  Outcome Checked(Outcome finished) const;

 private:
  enum class State { Preamble, PartHeader, Data, Delimiter, AfterDelimiter, Epilogue };
  bool Take(std::string_view bytes);
  bool TakeLine(std::string_view line);
  bool StartData();
  bool Fault(std::string why);

  const std::vector<HttpByteRange>& asked_;
  HttpResponse& response_;
  bool multipart_ = false;
  std::string boundary_;
  State state_ = State::Preamble;
  std::string line_;             // the line being gathered
  std::size_t matched_ = 0;      // bytes of the delimiter matched so far
  std::uint64_t dataLeft_ = 0;   // bytes of the part's data still to come
  std::size_t headerBytes_ = 0;  // bytes of the part's header so far
  std::optional<HttpContentRange> partRange_;
  std::string fault_;
};

}  // namespace telwire
