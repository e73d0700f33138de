#pragma once
// get -w FORMAT: a line of the transfer's facts after it, curl's variables in curl's form
// ("%{http_code}"), written to standard output or, from "%{stderr}" on, to standard error.

#include <cstdint>
#include <string>
#include <vector>

namespace telwire::cli {

/// What a transfer came to, as the write-out's variables tell it.
struct TransferFacts {
  int httpCode = 0;
  std::uint64_t downloaded = 0;  ///< body bytes taken
  std::uint64_t uploaded = 0;    ///< body bytes of the request
  double seconds = 0;            ///< from before the connection to the end
  /// From the request's start: its connection made, its TLS handshake over (0 in the clear),
  /// the answer's header come.
  double connectSeconds = 0, secureSeconds = 0, headerSeconds = 0;
  std::vector<std::string> fields;  ///< the answer's header field lines, as sent
  std::string url;                  ///< the last URL asked, after redirects
  int redirects = 0;
  std::string contentType;
  int exitCode = 0;
  std::string error;  ///< the failure's message; empty on success
};

class WriteOut {
 public:
  /// The format of -w: TEXT, "@FILE" (the format in FILE) or "@-" (in standard input). An
  /// unknown variable is a usage Failure, told before anything is sent.
  static WriteOut FromOption(const std::string& value);
  explicit WriteOut(const std::string& format);

  /// The format's text for these facts, each piece to its stream.
  void Write(const TransferFacts& facts) const;

 private:
  enum class Piece { Text, Variable, ToOutput, ToError };
  struct Part {
    Piece piece;
    std::string text;  // the text, or the variable's name
  };
  std::vector<Part> parts_;
};

}  // namespace telwire::cli
