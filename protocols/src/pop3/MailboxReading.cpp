#include "telwire/MailboxReading.h"

#include "pop3/PopListing.h"
#include "pop3/PopLogin.h"
#include "pop3/PopMessage.h"

namespace telwire {
namespace {

using pop3::kPositive;
constexpr std::size_t kPiece = 64 * 1024;

Outcome NotOpen() { return Failed(OutcomeKind::BadInput, "The mailbox session is not open"); }

// A message's bytes as they cross, unstuffed, delivered to the sink a piece at a time.
class MessageData {
 public:
  explicit MessageData(const ByteSink& sink) : sink_(sink) {}

  // Takes what the stream's buffer holds; true once the final line was taken (the bytes after
  // it stay for the next reply).
  bool Take(SocketTextStream& input) {
    const std::string_view buffered(input.buffer.data() + input.position,
                                    static_cast<std::size_t>(input.end - input.position));
    input.position += static_cast<int>(lines_.Take(buffered, out_));
    return lines_.Ended();
  }

  // Gives what is collected to the sink; false when the sink refuses it.
  bool Deliver(bool all) {
    if (out_.empty() || (!all && out_.size() < kPiece)) return true;
    const bool taken = sink_(out_);
    out_.clear();
    return taken;
  }

 private:
  const ByteSink& sink_;
  pop3::MessageLines lines_;
  std::string out_;
};

// A message that did not end in order ends the session too: what is left of it is still on
// the way, and no reply after it could be matched to its command.
Outcome CutMessage(MailboxSession& session, Outcome outcome) {
  pop3::EndRetrieval(session.server, true, -1);
  DropServerDialogue(session.server);
  return outcome;
}

// The command (RETR, TOP) and the message it brings, to the sink; see RetrieveMessage.
Outcome ReadMessage(MailboxSession& session, const std::string& command, std::int32_t number,
                    const ByteSink& sink) {
  if (!session.server.open) return NotOpen();
  Outcome step = pop3::StartRetrieval(session.server, command, "message " + std::to_string(number));
  if (!step) return step;
  SocketTextStream& input = session.server.input;
  MessageData data(sink);
  for (;;) {
    if (InputExhausted(input)) {
      return CutMessage(session,
                        EndedOutcome(input.handle, "reading message " + std::to_string(number)));
    }
    const bool ended = data.Take(input);
    if (!data.Deliver(ended)) {
      return CutMessage(session,
                        Failed(OutcomeKind::LocalFile, "The message could not be written"));
    }
    if (ended) {
      // The message's lines went to the sink, not the trace: the trace is told of the line
      // that ended it, so that a transcript knows the dialogue goes on.
      Trace(TraceKind::Received, input.handle, ".");
      pop3::EndRetrieval(session.server, false, -1);
      return step;
    }
  }
}

// The command (LIST, UIDL) and the listing it brings, each line read by the reader; the first
// line of another form spoils the listing, which is still read to its end.
template <typename Entry>
Outcome ListBy(MailboxSession& session, const char* command,
               bool (*read)(const std::string&, Entry&), std::vector<Entry>& entries) {
  entries.clear();
  if (!session.server.open) return NotOpen();
  Outcome step = Command(session.server, command, kPositive, command);
  if (!step) return step;
  bool wellFormed = true;
  const pop3::ListingEnd end =
      pop3::ReadListing(session.server, session.listing, [&](const std::string& line) {
        Entry entry;
        wellFormed = wellFormed && read(line, entry);
        if (wellFormed) entries.push_back(std::move(entry));
      });
  Outcome listed = pop3::ListingOutcome(session.server, session.listing, end, wellFormed, command);
  return listed ? step : listed;
}

}  // namespace

bool CapaOffersSasl(const std::vector<std::string>& capabilities, std::string_view mechanism) {
  return pop3::OffersSasl(capabilities, mechanism);
}

Outcome OpenMailbox(MailboxSession& session, const ServerAddress& address, const std::string& user,
                    const std::string& password, const TlsOptions& tls, MailboxLogin login) {
  Outcome step = pop3::CheckCredentials(user, password);
  if (!step) return step;
  session.marked.clear();
  step = OpenServerDialogue(session.server, address, tls, kPositive);
  if (!step) return step;
  if (address.security == Security::Upgrade)
    step = UpgradeServerDialogue(session.server, pop3::kStls, kPositive, tls);
  bool sasl = false;
  if (step && login == MailboxLogin::SaslPlain)
    step = pop3::AsksForSaslPlain(session.server, session.listing, sasl);
  if (step && sasl) {
    step = pop3::LogInWithSaslPlain(session.server, user, password);
  } else if (step) {
    step = pop3::LogInWithUserPass(session.server, user, password);
  }
  if (step) return step;
  return EndFailedOpening(session.server, std::move(step), "QUIT", kPositive);
}

Outcome ListMessages(MailboxSession& session, std::vector<MessageSize>& messages) {
  return ListBy(session, "LIST", pop3::ReadSizeLine, messages);
}

Outcome ListMessageIds(MailboxSession& session, std::vector<MessageId>& messages) {
  return ListBy(session, "UIDL", pop3::ReadIdLine, messages);
}

Outcome RetrieveMessage(MailboxSession& session, std::int32_t number, const ByteSink& sink) {
  return ReadMessage(session, "RETR " + std::to_string(number), number, sink);
}

Outcome RetrieveHeaders(MailboxSession& session, std::int32_t number, std::uint32_t bodyLines,
                        const ByteSink& sink) {
  // RFC 1939 7: TOP msg n, the header and the first n lines of the body, as RETR sends them.
  return ReadMessage(session, "TOP " + std::to_string(number) + " " + std::to_string(bodyLines),
                     number, sink);
}

Outcome MarkForDeletion(MailboxSession& session, std::int32_t number) {
  if (!session.server.open) return NotOpen();
  Outcome step = Command(session.server, "DELE " + std::to_string(number), kPositive,
                         "deleting message " + std::to_string(number));
  if (step) session.marked.push_back(number);
  return step;
}

Outcome CloseMailbox(MailboxSession& session, std::size_t& deleted) {
  deleted = 0;
  if (!session.server.open && !session.marked.empty()) {
    session.marked.clear();
    return Failed(OutcomeKind::BrokeOff,
                  "The session ended before QUIT: the server deleted no message");
  }
  // RFC 1939 6: the marked messages go only when QUIT's reply is positive.
  Outcome quit = EndServerDialogue(session.server, "QUIT", kPositive);
  if (quit) deleted = session.marked.size();
  session.marked.clear();
  return quit;
}

}  // namespace telwire
