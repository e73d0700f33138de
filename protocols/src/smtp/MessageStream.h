#pragma once
// A composed message as one source: fixed texts (header sections, boundaries) and parts read
// from their openers as the message is read, each in its transfer encoding.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "telwire/MailContent.h"

namespace telwire {

enum class PartEncoding { AsItIs, QuotedPrintable, Base64 };

/// What a text part holds, as far as its transfer encoding goes.
struct TextSurvey {
  bool eightBit = false;
  /// A NUL, a line over 998 bytes (RFC 5322 2.1.1) or a line that begins like a boundary
  /// delimiter: only quoted-printable carries it.
  bool needsEncoding = false;
};

/// Reads the part once to the end; false when its source fails.
bool SurveyText(const PartOpener& part, TextSurvey& survey);

/// A random boundary (RFC 2046 5.1.1) that begins with "=_": a sequence that neither base64
/// nor quoted-printable writes, and a text line with it goes quoted-printable (SurveyText).
std::string NewBoundary();

/// The Content-Disposition field of an attachment, with its name quoted, or for a name
/// beyond ASCII or too long for a line in RFC 2231 form (charset UTF-8, continued).
std::string DispositionField(std::string_view fileName);

class MessageStream {
 public:
  void AddText(std::string text);
  void AddPart(PartOpener part, PartEncoding encoding);
  /// The message's next bytes, as a ByteSource gives them: 0 at its end, -1 when a part's
  /// source failed.
  std::ptrdiff_t Read(char* buffer, std::size_t capacity);

 private:
  struct Segment {
    std::string text;
    PartOpener part;
    PartEncoding encoding = PartEncoding::AsItIs;
  };
  bool Refill();
  void Encode(std::string_view bytes);
  void Flush();

  std::vector<Segment> segments_;
  std::size_t segment_ = 0;
  ByteSource source_;
  bool open_ = false;
  std::string pending_;
  std::size_t pendingAt_ = 0;
  std::unique_ptr<std::array<char, 48 * 1024>> block_ =
      std::make_unique<std::array<char, 48 * 1024>>();
  // The encoders' state across blocks.
  std::string carry_;       // base64: the bytes of an unfinished group
  std::size_t column_ = 0;  // the length of the output line so far
  bool afterCR_ = false;    // quoted-printable: a CR was the last byte
  char heldBlank_ = 0;      // quoted-printable: a blank that a line end would make visible
};

}  // namespace telwire
