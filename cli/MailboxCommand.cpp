#include "MailboxCommand.h"

#include <telwire/MailboxReading.h>
#include <telwire/Transcript.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Delivery.h"
#include "DialogueTrace.h"
#include "Failure.h"
#include "OutputFile.h"
#include "UserOption.h"

namespace telwire::cli {
namespace {

// A logged-in session; the logout runs on every way out, so no session is left open.
class PopSession {
 public:
  PopSession(const Url& url, Security security, const TlsOptions& tls) {
    const Login login = LoginFor(url);
    const Outcome opened = OpenMailbox(session_, {url.host, url.port, security}, login.user,
                                       login.password.text(), tls);
    if (!opened) throw StepFailure(opened, url, "the login");
  }
  ~PopSession() {
    if (!ended_) {
      std::size_t deleted = 0;
      CloseMailbox(session_, deleted);
    }
  }
  PopSession(const PopSession&) = delete;
  PopSession& operator=(const PopSession&) = delete;

  MailboxSession& session() { return session_; }
  /// QUIT, judged: the messages it deleted (RFC 1939 6: only now, in the UPDATE state).
  Outcome End(std::size_t& deleted) {
    ended_ = true;
    return CloseMailbox(session_, deleted);
  }

 private:
  MailboxSession session_;
  bool ended_ = false;
};

std::int32_t MessageNumber(const std::string& text, const std::string& what) {
  return static_cast<std::int32_t>(ParseNumber(text, what, 1, INT32_MAX));
}

// The message of --retrieve N, or of curl's form pop3://user@host/N; 0 for none.
std::int32_t RetrievedNumber(const Arguments& arguments, const Url& url) {
  const auto option = arguments.Value("retrieve");
  if (url.path.size() > 1) {
    if (option) throw UsageError("a message number in the URL and --retrieve");
    return MessageNumber(url.path.substr(1), "the message number in the URL");
  }
  return option ? MessageNumber(*option, "--retrieve") : 0;
}

// "number size id" a line; the id "-" when the server keeps none (it refuses UIDL). The ids
// come from the server: they are shown with their control bytes made visible.
void WriteList(MailboxSession& session, const Url& url, OutputFile& out) {
  std::vector<MessageSize> sizes;
  if (const Outcome listed = ListMessages(session, sizes); !listed)
    throw StepFailure(listed, url, "LIST");
  std::vector<MessageId> ids;
  std::map<std::int32_t, std::string> idOf;
  const Outcome identified = ListMessageIds(session, ids);
  if (!identified && identified.kind != OutcomeKind::RefusedByServer)
    throw StepFailure(identified, url, "UIDL");
  for (const MessageId& id : ids) idOf[id.number] = VisibleBytes(id.id);
  std::string text;
  for (const MessageSize& message : sizes) {
    const auto id = idOf.find(message.number);
    text += std::to_string(message.number) + " " + std::to_string(message.size) + " " +
            (id == idOf.end() ? "-" : id->second) + "\n";
  }
  out.Write(text);
}

// Message number to the output, as stored, with the progress line where it may be drawn.
void WriteMessage(MailboxSession& session, std::int32_t number, const Url& url, OutputFile& out,
                  const Arguments& arguments, const DialogueTrace& trace) {
  Delivery delivery(out, ShowsProgress(arguments), [&] { return trace.Announced(); });
  const Outcome done = RetrieveMessage(session, number, delivery.Sink());
  delivery.Finish();
  if (!done) throw StepFailure(done, url, "the retrieval of message " + std::to_string(number));
}

// How many messages wait: a line with the number.
void WriteCount(MailboxSession& session, const Url& url, OutputFile& out) {
  std::vector<MessageSize> sizes;
  if (const Outcome listed = ListMessages(session, sizes); !listed)
    throw StepFailure(listed, url, "LIST");
  out.Write(std::to_string(sizes.size()) + "\n");
}

void RunMailbox(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  Url url = ParseUrl(arguments.Positional()[0], {{"pop3", 110}, {"pop3s", 995}});
  url.user = UserFor(arguments, url);
  const bool implicit = url.scheme == "pop3s", stls = arguments.Has("stls");
  if (implicit && stls) throw UsageError("pop3s:// is TLS from the start: --stls is for pop3://");
  if (url.user.empty())
    throw UsageError("the URL names no user: " + url.scheme + "://user@host, or -u NAME");
  const std::int32_t retrieved = RetrievedNumber(arguments, url);
  const auto deleteText = arguments.Value("delete");
  const std::int32_t deleted = deleteText ? MessageNumber(*deleteText, "--delete") : 0;
  const bool listing = arguments.Has("list");
  if (listing && retrieved) throw UsageError("--list and a message to retrieve: one at a time");
  const TlsOptions tls = TlsFor(arguments);
  OutputFile out(arguments.Value("output").value_or("-"));

  const DialogueTrace trace(TranscriptProtocol::Pop3, arguments);
  PopSession pop(url, SecurityOf(implicit, stls), tls);
  if (listing)
    WriteList(pop.session(), url, out);
  else if (retrieved)
    WriteMessage(pop.session(), retrieved, url, out, arguments, trace);
  else if (!deleted)
    WriteCount(pop.session(), url, out);
  if (deleted) {
    if (const Outcome marked = MarkForDeletion(pop.session(), deleted); !marked)
      throw StepFailure(marked, url, "the deletion of message " + std::to_string(deleted));
  }
  std::size_t gone = 0;
  const Outcome ended = pop.End(gone);
  if (deleted && (!ended || gone != 1))
    throw StepFailure(
        ended.ok() ? Failed(OutcomeKind::RefusedByServer, "QUIT did not delete it") : ended, url,
        "the deletion of message " + std::to_string(deleted));
  out.Commit();
}

}  // namespace

Command MailboxCommand() {
  return {
      "mailbox", "mailbox pop3[s]://user@host[:port][/N]",
      "Logs in to the POP3 mailbox (USER, PASS) and prints how many messages wait there,\n"
      "their list, or message N as stored (RETR N), then logs out (QUIT). Nothing is\n"
      "deleted unless --delete asks. The password comes from TELWIRE_PASSWORD or is asked\n"
      "on the terminal. pop3s:// (port 995) is TLS from the start; --stls upgrades a\n"
      "pop3:// connection (RFC 2595); either is verified, and the login goes only over it.\n",
      WithCommonOptions({{"list", 0, "", "print each message's number, size and id, a line each"},
                         {"retrieve", 0, "N", "print message N (also pop3://user@host/N)"},
                         {"delete", 0, "N", "delete message N (once QUIT confirms it)"},
                         {"output", 'o', "FILE",
                          "write what is printed to FILE instead; it takes FILE's place\n"
                          "only once it has come whole",
                          false, ValueKind::File},
                         {"stls", 0, "", "upgrade to TLS before the login"},
                         UserOption("log in as NAME (as pop3://NAME@host)")}),
      RunMailbox};
}

}  // namespace telwire::cli
