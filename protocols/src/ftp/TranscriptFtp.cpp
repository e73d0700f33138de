// The transcript of an FTP session and its data connections.
#include "common/TranscriptText.h"
#include "telwire/Exception.h"
#include "telwire/FileTransfer.h"
#include "telwire/FtpSock.h"
#include "telwire/Transcript.h"

namespace telwire {

using namespace transcript;

std::vector<std::string> Transcript::ExplainFtpNote(const TraceEvent& event) {
  switch (event.note) {
    case TraceNote::PassiveFallback:
      return {"* PASV refused for good: the client asks for EPSV instead (RFC 2428 3)"};
    case TraceNote::RetrievalStarted:
      // The count the client took from the reply to RETR; one SIZE gave was explained there.
      if (event.number >= 0 && event.text != "SIZE")
        return {"* the server announces " + std::to_string(event.number) + " bytes"};
      break;
    case TraceNote::RetrievalEnded:
      if (event.text == "cut")
        return {"* the file came cut short: the transfer fails, whatever the server replies"};
      break;
    default: break;
  }
  return {};
}

std::string Transcript::ExplainFtpSent(std::string& line) {
  command_ = Verb(line);
  if (command_ == "USER") return "the user name (RFC 959 4.1.1)";
  if (command_ == "PASS") {
    line = "PASS " + std::string(kMask);
    return "the password, masked here (RFC 959 4.1.1)";
  }
  if (command_ == "TYPE") return "binary: the file crosses byte for byte (RFC 959 3.1.1.3)";
  if (command_ == "SIZE")
    return "the file's size, against which the bytes that arrive are counted (RFC 3659 4)";
  if (command_ == "PWD") return "the current folder, to come back to (RFC 959 4.1.3)";
  if (command_ == "CWD")
    return "changes the working folder (RFC 959 4.1.1): the folder to be listed must exist";
  if (command_ == "PASV") return "the server is to listen for the data connection (RFC 959 4.1.2)";
  if (command_ == "EPSV") return "the same, the reply naming the port alone (RFC 2428 3)";
  if (command_ == "STOR" || command_ == "RETR") {
    storing_ = command_ == "STOR";
    return std::string(storing_ ? "stores" : "retrieves") + " the file named (RFC 959 4.1.3); " +
           "its bytes cross the data connection";
  }
  if (command_ == "ABOR") {
    // The data connection's close that follows no longer tells the server the file is whole.
    storing_ = false;
    return "the source failed: the transfer is aborted before the data connection closes "
           "(RFC 959 4.1.3)";
  }
  if (command_ == "AUTH") return "asks to go over to TLS (RFC 4217 4)";
  if (command_ == "PBSZ") return "no buffer size: TLS frames the data (RFC 4217 8)";
  if (command_ == "PROT") return "the data connections are protected too (RFC 4217 9)";
  if (command_ == "QUIT") return "logs out (RFC 959 4.1.1); its reply is not judged";
  return "";
}

std::string Transcript::ExplainFtpReply(const std::string& line) {
  if (ContinuesReply(line)) return "one line of several: the reply goes on (RFC 959 4.2)";
  const char code = Code(line);
  const std::string command = greeted_ ? command_ : "";
  greeted_ = true;
  if (command.empty()) {
    if (code != '2') return "the server does not greet: the client closes";
    holding_ = true;  // what comes next is the client's: USER, or AUTH TLS (ExplainHeld)
    heldFor_.clear();
    return "";
  }
  if (command == "USER" && code == '3') return "the user is known; next the password";
  if (command == "PASS" && code == '2') return "logged in";
  if (command == "TYPE" && code == '2') return "binary from now on";
  if (command == "SIZE" && code == '2') return "the size: fewer bytes are a transfer cut short";
  if ((command == "PASV" || command == "EPSV") && code == '2') {
    if (!told_) return ExplainPassive(command, line, nullptr);
    // The client's note on the port follows the reply (ExplainHeld).
    holding_ = true;
    heldFor_ = command;
    return "";
  }
  if (command == "PASV" && code == '5') {
    // What the client does next it tells (ExplainFtpNote); a trace without notes is followed
    // by what the client does after this reply.
    if (told_) return "refused for good (RFC 959 4.2)";
    return "PASV refused for good: the client asks for EPSV instead (RFC 2428 3)";
  }
  if ((command == "STOR" || command == "RETR") && code == '1') {
    std::string said = std::string("the server ") + (storing_ ? "takes" : "sends") +
                       " the file over the data connection";
    // A client that tells its decisions says what it read of the reply (ExplainFtpNote); a
    // trace without notes is read as the client reads it.
    std::uint64_t size = 0;
    if (!told_ && AnnouncedByteCount(line, size))
      said += "; it announces " + std::to_string(size) + " bytes";
    return said;
  }
  if ((command == "STOR" || command == "RETR") && code == '2')
    return "the transfer is complete (RFC 959 4.2)";
  if (command == "ABOR" && code == '4') return "the transfer ended as broken: the file is partial";
  if (command == "QUIT") return "goodbye; the client closes";
  if (command == "AUTH" && code == '2') return "go ahead: TLS starts now (RFC 4217 4)";
  return ByCode(line, "RFC 959 4.2");
}

// A passive reply names the port the client's note gives (PassivePort, NoPassivePort); without
// a note (a trace of a client that tells none, or numbers that are no integers, on which the
// client stops before it notes anything) the port the client's own reader takes from the line.
std::string Transcript::ExplainPassive(const std::string& command, const std::string& line,
                                       const TraceEvent* note) {
  const bool pasv = command == "PASV";
  const std::string none = pasv ? "no address in the reply: the transfer fails"
                                : "no port in the reply: the transfer fails";
  Port port = 0;
  if (note != nullptr) {
    if (note->note == TraceNote::NoPassivePort) return none;
    port = static_cast<Port>(note->number);
  } else if (pasv) {
    try {
      if (!PassivePort(line, port)) return none;
    } catch (const EConvertError& error) {
      return "a number in it is no integer (" + error.Message() + "): the transfer fails";
    }
  } else if (!ExtendedPassivePort(line, port)) {
    return none;
  }
  if (!pasv) {
    return "the data port is " + std::to_string(port) + "; the client connects to " +
           Endpoint(server_, port) + ", the control connection's server (RFC 2428 3)";
  }
  return "the data port is p1 * 256 + p2 = " + std::to_string(port) + "; the client connects to " +
         Endpoint(server_, port) +
         ", the control connection's server: the host in the reply is ignored (RFC 2577 3)";
}

// A reply explained once the client's next step shows: the greeting by the client's login, or
// AUTH TLS first for FTPS (RFC 4217 4); a passive reply by the client's note on its port.
std::string Transcript::ExplainHeld(const TraceEvent& next) {
  if (!heldFor_.empty()) {
    const bool noted = next.kind == TraceKind::Note && (next.note == TraceNote::PassivePort ||
                                                        next.note == TraceNote::NoPassivePort);
    return ExplainPassive(heldFor_, held_, noted ? &next : nullptr);
  }
  const std::string ready = "the greeting: the server is ready";
  if (next.kind != TraceKind::Sent) return ready;
  const std::string verb = Verb(std::string(next.text));
  if (verb == "AUTH") return ready + "; next AUTH TLS: the login goes over TLS (RFC 4217 4)";
  return ready + "; next " + verb;
}

}  // namespace telwire
