#pragma once
// A form a request carries as multipart/form-data (RFC 7578): text fields and files, each
// file's bytes read from its caller's source as the body goes, never held whole, the body's
// length known before it goes.

#include <cstdint>
#include <string>
#include <vector>

#include "telwire/Export.h"
#include "telwire/HttpTransfer.h"
#include "telwire/Outcome.h"

namespace telwire {

/// One part of a form: a text field (value), or a file (bytes, of length bytes).
struct TELWIRE_API HttpFormPart {
  /// The field's name, any bytes: a quote, CR and LF are sent as %22, %0D and %0A (as browsers
  /// send them, RFC 7578 4.2).
  std::string name;
  /// A text field's value, sent as it is.
  std::string value;
  /// A file's bytes from the first, each time the body is sent; exactly length of them, or the
  /// transfer fails (LocalFile). Empty for a text field.
  BodyOpener bytes;
  std::uint64_t length = 0;
  /// Content-Disposition's filename, escaped as the name is; a file's part sends it even when
  /// empty, a text field only when set.
  std::string fileName;
  /// The part's Content-Type; for a file empty means ContentTypeOf(fileName) (MailContent.h),
  /// for a text field none is sent.
  std::string type;
};

/// The form as the request's body: POST (or the request's own custom method), Content-Type
/// "multipart/form-data; boundary=..." in place of any of the caller's, and Content-Length. The
/// boundary is random and none of the text (values, names, file names, types) holds it; a
/// file's 128 random bits make it as good as certain not to occur in its bytes. BadInput for a
/// HEAD, or a type that holds a line break.
TELWIRE_API Outcome AttachForm(HttpRequest& request, const std::vector<HttpFormPart>& parts);

}  // namespace telwire
