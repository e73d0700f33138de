#pragma once
// The content of a composed mail: a text, an HTML form of it beside it, and attached files,
// each read from its caller's bytes as the mail goes, never held whole (RFC 2045-2049).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/Export.h"
#include "telwire/Outcome.h"

namespace telwire {

/// The header fields of a text mail that ComposeMessage writes.
struct TELWIRE_API MessageFields {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  /// The right side of the Message-ID.
  std::string domain = "localhost";
};

/// Opens a part's bytes from their first, each time the part is read: a text is read twice,
/// once to see what it holds (8-bit bytes, long lines) and once to send it.
using PartOpener = std::function<ByteSource()>;
/// An opener for bytes in memory, which it keeps.
TELWIRE_API PartOpener PartFromBytes(std::string bytes);

/// A file attached to a mail, sent in base64.
struct TELWIRE_API MailAttachment {
  /// The name the reader sees (Content-Disposition's filename, RFC 2231 for a name beyond
  /// ASCII); a path's folders are left out.
  std::string fileName;
  PartOpener bytes;
  /// The media type; empty: the one that ContentTypeOf gives for the name.
  std::string contentType;
};

/// A mail that SubmitMail composes as it sends it: the header fields, the text (UTF-8,
/// text/plain), an HTML form of the same text (multipart/alternative with it) and attachments
/// (multipart/mixed around both). An empty opener is an empty text, or no HTML.
struct TELWIRE_API MailContent {
  MessageFields fields;
  PartOpener text;
  PartOpener html;
  std::vector<MailAttachment> attachments;
};

/// The media type of a file by its name's extension, in any case ("report.PDF" is
/// application/pdf); application/octet-stream for a name the table does not know.
TELWIRE_API std::string ContentTypeOf(std::string_view fileName);

}  // namespace telwire
