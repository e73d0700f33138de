#pragma once
// The explained transcript of a dialogue: the events of the trace (Trace.h) made into lines a
// person reads, each with the bytes as they crossed (control characters made visible) and
// beside it what it means and what the client does next, in the protocol's own terms.
// Passwords and AUTH data are masked. What the client decided (where a mail's data or a
// message begins and ends, which line is secret, the fall-back to EPSV, a cut retrieval) it
// takes from the client's notes; values in a reply (a passive port, an announced size, where a
// reply ends) it reads with the client's own rules. Only a trace without any note (recorded
// without the clients) is followed by the protocol's shape alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/Export.h"
#include "telwire/Trace.h"
#include "telwire/TraceNote.h"

namespace telwire {

enum class TranscriptProtocol : std::uint8_t { Http, Smtp, Ftp, Pop3 };

/// The transcript of one client's dialogue (with an FTP client's data connections).
class TELWIRE_API Transcript {
 public:
  explicit Transcript(TranscriptProtocol protocol) : protocol_(protocol) {}

  /// The lines for one event: "C: " for a line the client sent, "S: " for one the server sent
  /// ("C:" and "S:" alone for an empty line), "* " for what happened to a connection; each with its
  /// explanation after "  # ", where it has one. A sent text holding CR LF gives one line for each
  /// line on the wire.
  /// A note gives the lines of what it tells that no line on the wire shows (none for most).
  std::vector<std::string> Explain(const TraceEvent& event);
  /// True while the lines being explained are a page's body, the text of a mail after its
  /// header, or a retrieved message: what a view may summarise as a count of lines and bytes.
  /// A line that ends the body (the lone ".") is explained with this already false.
  bool InBody() const { return inBody_ || (inData_ && !inDataHeader_) || inMessage_; }

 private:
  std::vector<std::string> ExplainNote(const TraceEvent& event);
  std::vector<std::string> ExplainSmtpNote(const TraceEvent& event);
  std::vector<std::string> ExplainFtpNote(const TraceEvent& event);
  std::vector<std::string> ExplainPopNote(const TraceEvent& event);
  std::vector<std::string> ExplainHttpNote(const TraceEvent& event);
  std::string ExplainHttpBody(const TraceEvent& event);
  std::string ExplainSent(std::string& line);
  std::string ExplainReceived(std::string& line);
  std::string ExplainConnected(const TraceEvent& event);
  std::string ExplainClosed(SocketHandle socket);
  std::string ExplainHttpSent(std::string& line);
  std::string ExplainHttpReceived(std::string& line);
  bool ContinuesReply(const std::string& line);
  void StartData();
  std::string ExplainSmtpSent(std::string& line);
  std::string ExplainSmtpReply(const std::string& line);
  std::string ExplainFtpSent(std::string& line);
  std::string ExplainFtpReply(const std::string& line);
  std::string ExplainHeld(const TraceEvent& next);
  std::string ExplainPassive(const std::string& command, const std::string& line,
                             const TraceEvent* note);
  void StartMessage();
  std::string ExplainPopSent(std::string& line);
  std::string ExplainPopReceived(const std::string& line);

  TranscriptProtocol protocol_;
  SocketHandle control_ = 0;  ///< the first connection made
  SocketHandle data_ = 0;     ///< an FTP data connection
  std::string server_;        ///< the address the control connection reached
  std::string command_;       ///< the verb of the last command, in upper case
  std::string replyFirst_;    ///< the first line of a reply under way
  bool greeted_ = false;      ///< the greeting (or the HTTP status line) has come
  bool inData_ = false;       ///< SMTP: between the 354 and the lone "."
  bool inDataHeader_ = false;
  bool maskingAuth_ = false;  ///< SMTP: AUTH LOGIN answers go out masked
  bool inMessage_ = false;    ///< POP3: between the "+OK" to RETR and the lone "."
  bool inBody_ = false;       ///< HTTP: the header has ended
  bool bodyShown_ = false;
  /// HTTP: the request under way is the HTTP/1.0 client's; the next line sent is a request line.
  bool http10_ = false;
  bool requestLine_ = false;
  bool storing_ = false;  ///< FTP: the transfer under way is a store
  bool told_ = false;     ///< the client tells its decisions: notes came
  std::string masked_;    ///< how the next line sent is shown, when it is secret
  bool holding_ = false;  ///< the reply line being explained waits for the next event
  std::string held_;      ///< a reply line waiting for the next event, which explains it
  std::string heldFor_;   ///< the command the held line answers ("" for the greeting)
};

/// The bytes with every control character made visible: "\r", "\n", "\t", else "\xHH" (also
/// for DEL and the C1 controls 0x80 to 0x9F, which terminals act on).
TELWIRE_API std::string VisibleBytes(std::string_view bytes);

}  // namespace telwire
