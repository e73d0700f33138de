#pragma once
// A response's body decoded as it streams (RFC 9110 8.4): gzip, deflate, br and zstd, one
// coding or several in a row, undone in the reverse of the order they were applied. Not
// installed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/Outcome.h"

namespace telwire {

/// What a request offers in Accept-Encoding when it asks for compressed bodies.
inline constexpr std::string_view kAcceptedCodings = "gzip, deflate, br, zstd";

/// The content codings that the Content-Encoding fields among the header lines name, in the
/// order they were applied, in lower case; "identity" is left out (RFC 9110 8.4.1).
std::vector<std::string> ContentCodings(const std::vector<std::string>& fieldLines);

/// True for a coding the decoder undoes: gzip (and x-gzip), deflate, br, zstd.
bool CanDecode(std::string_view coding);

/// The codings joined as Content-Encoding lists them ("br, gzip").
std::string CodingList(const std::vector<std::string>& codings);

class ContentDecoder {
 public:
  enum class Fault : std::uint8_t {
    None,
    SinkStopped,  ///< the sink gave false
    Broken,       ///< the encoded bytes break their coding, or end before it does
    TooMuch,      ///< the decoded body is longer than the limit
  };

  /// Undoes the codings (every one of them CanDecode), listed in the order they were applied,
  /// into the sink; at most limit decoded bytes (0 for no limit).
  ContentDecoder(const std::vector<std::string>& codings, std::uint64_t limit, ByteSink sink);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  /// Takes the next encoded bytes and hands on what they decode to; false once the decoding
  /// stopped (fault() says why).
  bool Take(std::string_view encoded);
  /// The encoded body ended: false when a coding is cut short (Broken) or had failed before.
  bool End();

  Fault fault() const { return fault_; }
  /// The decoded bytes handed to the sink.
  std::uint64_t decodedBytes() const { return decoded_; }
  /// The outcome of the fault (Broken: BadEncoding, TooMuch: TooMuch, SinkStopped: LocalFile),
  /// saying which coding broke and how.
  Outcome FaultOutcome() const;

  class Stage;

 private:
  friend class Stage;
  bool Deliver(std::string_view decoded);
  bool Break(std::string_view coding, std::string why);

  std::vector<std::unique_ptr<Stage>> stages_;  // the last coding applied first
  std::uint64_t limit_;
  ByteSink sink_;
  std::uint64_t decoded_ = 0;
  Fault fault_ = Fault::None;
  std::string why_;
};

}  // namespace telwire
