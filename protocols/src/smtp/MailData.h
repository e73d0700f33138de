#pragma once
// The mail as the data of SMTP's DATA (RFC 5321 4.1.1.4): DATA and its go-ahead, the
// message's bytes in the data form, the lone "." that ends them and the server's verdict.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "telwire/CommandDialogue.h"
#include "telwire/Outcome.h"

namespace telwire::smtp {

/// The message as the data of DATA, written piece by piece: each lone CR or LF as CR LF
/// (RFC 5321 2.3.8: a lenient server would see a line end, and after it a "." ending the data,
/// where another does not), one more "." in front of a line that begins with one (4.5.2).
class DataForm {
 public:
  /// A block at a time: the runs between line ends are copied whole.
  void Add(std::string_view bytes);
  /// The end of the message: its last line ended.
  void Finish();
  /// What is written so far, for the caller to send and clear.
  std::string& Bytes() { return out_; }

 private:
  void EndLine();
  std::string out_;
  bool lineStart_ = true;
  bool pendingCR_ = false;
};

/// DATA, which must be answered with code 3; the trace is told that the data begins.
Outcome StartData(CommandDialogue& server);
/// The message from the source in the data form, the lone "." and the server's verdict (Ok on
/// code 2). The message goes under the low-speed limit. A source that fails or a connection
/// that ends first leaves the data unfinished (never followed by the "."), and the caller
/// closes the connection.
Outcome SendData(CommandDialogue& server, const ByteSource& message);
/// How the lone "." goes out.
enum class EndMark : std::uint8_t {
  WithData,       ///< in the same send as the data's last piece, untraced as the data is
  AsCommandLine,  ///< as a command line of its own, as the mail tab's client sends it
};
/// What the data form still holds with its last line ended, then the lone "." and the server's
/// verdict on the mail (Ok on code 2), waited for as long as SmtpTimeLimits allows
/// (RFC 5321 4.5.3.2.6: a server may take minutes over the mail).
Outcome EndData(CommandDialogue& server, DataForm& data, EndMark mark = EndMark::WithData);

}  // namespace telwire::smtp
