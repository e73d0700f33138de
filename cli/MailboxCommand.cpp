#include "MailboxCommand.h"

#include <telwire/MailboxReading.h>
#include <telwire/Transcript.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Delivery.h"
#include "DialogueTrace.h"
#include "Failure.h"
#include "FetchedIds.h"
#include "MailboxStore.h"
#include "MboxForm.h"
#include "MessageSelection.h"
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
                                       login.password.text(), tls, MailboxLogin::SaslPlain);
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
    // Set before the call, so that the destructor does not log out a second time even if this QUIT
    // fails.
    ended_ = true;
    return CloseMailbox(session_, deleted);
  }

 private:
  MailboxSession session_;
  bool ended_ = false;
};

std::int32_t MessageNumber(const std::string& text, const std::string& what) {
  // The lower bound of 1 keeps 0 free to mean "no message" in RunMailbox, and the upper one makes
  // the cast lossless.
  return static_cast<std::int32_t>(ParseNumber(text, what, 1, INT32_MAX));
}

// The messages of --retrieve (N, a list, a range, all), or of curl's form
// pop3://user@host/N; none when neither is given.
std::optional<MessageSelection> RetrievedMessages(const Arguments& arguments, const Url& url) {
  const auto option = arguments.Value("retrieve");
  if (url.path.size() > 1) {
    if (option) throw UsageError("a message number in the URL and --retrieve");
    const std::int32_t number = MessageNumber(url.path.substr(1), "the message number in the URL");
    return MessageSelection{false, {{number, number}}};
  }
  if (!option) return std::nullopt;
  return ParseSelection(*option, "--retrieve");
}

// What is read of each selected message: all of it (RETR), or its header section and the
// first lines of its body (TOP).
struct Reading {
  MessageSelection selection;
  std::function<Outcome(MailboxSession&, std::int32_t, const ByteSink&)> read;
  std::string what;  ///< "the retrieval", "the headers"
};

// The reading that --retrieve, /N or --headers (with --lines) asks for, if any.
std::optional<Reading> ReadingOf(const Arguments& arguments, const Url& url) {
  std::optional<MessageSelection> retrieved = RetrievedMessages(arguments, url);
  const auto headers = arguments.Value("headers");
  const auto lines = arguments.Value("lines");
  if (lines && !headers) throw UsageError("--lines counts the body lines of --headers");
  if (!headers) {
    if (!retrieved) return std::nullopt;
    return Reading{*retrieved, RetrieveMessage, "the retrieval"};
  }
  if (retrieved) throw UsageError("--headers and a message to retrieve: one at a time");
  const auto bodyLines =
      static_cast<std::uint32_t>(lines ? ParseNumber(*lines, "--lines", 0, INT32_MAX) : 0);
  return Reading{ParseSelection(*headers, "--headers"),
                 [bodyLines](MailboxSession& session, std::int32_t number, const ByteSink& sink) {
                   return RetrieveHeaders(session, number, bodyLines, sink);
                 },
                 "the headers"};
}

// The numbers of the selection, the listing asked for only where a range or "all" needs it.
std::vector<std::int32_t> NumbersOf(MailboxSession& session, const MessageSelection& selection,
                                    const Url& url) {
  std::vector<MessageSize> sizes;
  if (selection.NeedsListing()) {
    if (const Outcome listed = ListMessages(session, sizes); !listed)
      throw StepFailure(listed, url, "LIST");
  }
  return SelectedNumbers(selection, sizes);
}

// The sink of a message whose bytes go through a function that may throw: the first failure
// is kept, the library told to stop, and the failure thrown once the library has.
class GuardedSink {
 public:
  explicit GuardedSink(std::function<void(std::string_view)> take) : take_(std::move(take)) {}
  ByteSink Sink() {
    return [this](std::string_view piece) {
      try {
        take_(piece);
        return true;
      } catch (const Failure& failure) {
        failure_ = failure;
        return false;
      }
    };
  }
  void ThrowKept() const {
    if (failure_) throw *failure_;
  }

 private:
  std::function<void(std::string_view)> take_;
  std::optional<Failure> failure_;
};

// Several messages to standard output, one after another in the mboxrd form, so that where
// one ends and the next begins is never in doubt.
void WriteMessages(MailboxSession& session, const Reading& reading,
                   const std::vector<std::int32_t>& numbers, const Url& url, OutputFile& out) {
  for (const std::int32_t number : numbers) {
    MboxForm form([&](std::string_view bytes) { out.Write(bytes.data(), bytes.size()); },
                  std::time(nullptr));
    GuardedSink guarded([&](std::string_view piece) { form.Add(piece); });
    const Outcome done = reading.read(session, number, guarded.Sink());
    guarded.ThrowKept();
    if (!done) throw StepFailure(done, url, reading.what + " of message " + std::to_string(number));
    form.Finish();
  }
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
void WriteMessage(MailboxSession& session, const Reading& reading, std::int32_t number,
                  const Url& url, OutputFile& out, const Arguments& arguments,
                  const DialogueTrace& trace) {
  Delivery delivery(out, ShowsProgress(arguments), [&] { return trace.Announced(); });
  const Outcome done = reading.read(session, number, delivery.Sink());
  delivery.Finish();
  if (!done) throw StepFailure(done, url, reading.what + " of message " + std::to_string(number));
}

// How many messages wait: a line with the number.
void WriteCount(MailboxSession& session, const Url& url, OutputFile& out) {
  std::vector<MessageSize> sizes;
  if (const Outcome listed = ListMessages(session, sizes); !listed)
    throw StepFailure(listed, url, "LIST");
  // The count is the number of entries LIST gave, so an empty mailbox prints 0.
  out.Write(std::to_string(sizes.size()) + "\n");
}

// The mailbox on disk of --maildir or --mbox, or none.
std::unique_ptr<MailboxStore> StoreOf(const Arguments& arguments) {
  if (const auto dir = arguments.Value("maildir")) return OpenMaildir(*dir);
  if (const auto file = arguments.Value("mbox")) return OpenMbox(*file);
  if (arguments.Has("delete-fetched"))
    throw UsageError("--delete-fetched deletes what --maildir or --mbox has stored");
  return nullptr;
}

// The messages on the server and their ids, when the server has UIDL.
struct Listed {
  bool byId = false;
  std::vector<std::int32_t> numbers;
  std::map<std::int32_t, std::string> idOf;
};

Listed ListForFetch(MailboxSession& session, const Url& url, bool quiet) {
  Listed listed;
  std::vector<MessageId> ids;
  const Outcome byId = ListMessageIds(session, ids);
  if (byId) {
    listed.byId = true;
    for (const MessageId& id : ids) {
      listed.numbers.push_back(id.number);
      listed.idOf[id.number] = id.id;
    }
    return listed;
  }
  if (byId.kind != OutcomeKind::RefusedByServer) throw StepFailure(byId, url, "UIDL");
  if (!quiet)
    std::cerr << "telwire mailbox: the server keeps no message ids (UIDL): every message is "
                 "fetched, and the next run fetches them again\n";
  std::vector<MessageSize> sizes;
  if (const Outcome bySize = ListMessages(session, sizes); !bySize)
    throw StepFailure(bySize, url, "LIST");
  for (const MessageSize& message : sizes) listed.numbers.push_back(message.number);
  return listed;
}

// Each selected message not fetched before into the mailbox on disk, one at a time: safe on
// disk, then its id kept, then (when asked) marked for deletion. What QUIT deleted is counted
// in marked, and a deletion QUIT did not confirm is a failure.
void FetchInto(PopSession& pop, MailboxStore& store, const std::optional<Reading>& reading,
               const Url& url, const Arguments& arguments) {
  MailboxSession& session = pop.session();
  const bool quiet = arguments.Has("silent");
  const Listed listed = ListForFetch(session, url, quiet);
  FetchedIds fetched(store.IdsPath());
  if (listed.byId) {
    std::vector<std::string> ids;
    for (const auto& entry : listed.idOf) ids.push_back(entry.second);
    fetched.KeepOnly(ids);
  }
  std::vector<MessageSize> sizes;
  for (const std::int32_t number : listed.numbers) sizes.push_back({number, 0});
  const std::vector<std::int32_t> numbers =
      reading ? SelectedNumbers(reading->selection, sizes) : listed.numbers;
  const bool deleting = arguments.Has("delete-fetched");
  std::size_t stored = 0, marked = 0;
  for (const std::int32_t number : numbers) {
    const auto id = listed.idOf.find(number);
    if (id != listed.idOf.end() && fetched.Has(id->second)) continue;
    store.Begin();
    GuardedSink guarded([&](std::string_view piece) { store.Add(piece); });
    const Outcome done = RetrieveMessage(session, number, guarded.Sink());
    if (!done) store.Abandon();
    guarded.ThrowKept();
    if (!done) throw StepFailure(done, url, "the retrieval of message " + std::to_string(number));
    store.Commit();
    ++stored;
    if (id != listed.idOf.end()) {
      fetched.Add(id->second);
      fetched.Save();
    }
    // Only now, with the message safe on disk, may the server let it go.
    if (deleting) {
      if (const Outcome mark = MarkForDeletion(session, number); !mark)
        throw StepFailure(mark, url, "the deletion of message " + std::to_string(number));
      ++marked;
    }
  }
  if (listed.byId) fetched.Save();
  std::size_t gone = 0;
  const Outcome ended = pop.End(gone);
  if (marked && (!ended || gone != marked))
    throw StepFailure(
        ended.ok() ? Failed(OutcomeKind::RefusedByServer, "QUIT did not delete them") : ended, url,
        "the deletion of the fetched messages");
  if (!quiet)
    std::cerr << "telwire mailbox: " << stored << (stored == 1 ? " message" : " messages")
              << " stored in " << store.Name() << (deleting ? " and deleted on the server" : "")
              << "\n";
}

void RunMailbox(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  Url url = ParseUrl(arguments.Positional()[0], {{"pop3", 110}, {"pop3s", 995}});
  url.user = UserFor(arguments, url);
  const bool implicit = url.scheme == "pop3s", stls = arguments.Has("stls");
  if (implicit && stls) throw UsageError("pop3s:// is TLS from the start: --stls is for pop3://");
  if (url.user.empty())
    throw UsageError("the URL names no user: " + url.scheme + "://user@host, or -u NAME");
  const std::optional<Reading> retrieved = ReadingOf(arguments, url);
  const auto deleteText = arguments.Value("delete");
  const std::int32_t deleted = deleteText ? MessageNumber(*deleteText, "--delete") : 0;
  const bool listing = arguments.Has("list");
  if (listing && retrieved) throw UsageError("--list and a message to retrieve: one at a time");
  const TlsOptions tls = TlsFor(arguments);
  if ((arguments.Has("maildir") || arguments.Has("mbox")) &&
      (listing || deleted || arguments.Has("headers")))
    throw UsageError("--maildir and --mbox store whole messages: no --list, --headers or --delete");
  // Made and locked before the login: a mailbox that cannot be written is refused first.
  const std::unique_ptr<MailboxStore> store = StoreOf(arguments);
  const std::string output = arguments.Value("output").value_or("-");
  // A file holds one message as stored; several go to standard output in the mbox form.
  if (retrieved && !retrieved->selection.Single() && output != "-" && !store)
    throw UsageError("-o FILE takes one message: several go to standard output (mbox form)");
  OutputFile out(output);

  const DialogueTrace trace(TranscriptProtocol::Pop3, arguments);
  PopSession pop(url, SecurityOf(implicit, stls), tls);
  if (store) return FetchInto(pop, *store, retrieved, url, arguments);
  if (listing)
    WriteList(pop.session(), url, out);
  else if (retrieved && retrieved->selection.Single())
    WriteMessage(pop.session(), *retrieved, retrieved->selection.ranges[0].first, url, out,
                 arguments, trace);
  else if (retrieved)
    WriteMessages(pop.session(), *retrieved, NumbersOf(pop.session(), retrieved->selection, url),
                  url, out);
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
  return {"mailbox", "mailbox pop3[s]://user@host[:port][/N]",
          "Logs in to the POP3 mailbox (AUTH PLAIN where CAPA offers it, else USER and PASS)\n"
          "and prints how many messages wait there, their list, or message N as stored\n"
          "(RETR N), or stores them into a Maildir or an mbox, then logs out (QUIT). Nothing\n"
          "is deleted unless --delete or --delete-fetched asks. The password comes from "
          "TELWIRE_PASSWORD or is asked\n"
          "on the terminal. pop3s:// (port 995) is TLS from the start; --stls upgrades a\n"
          "pop3:// connection (RFC 2595); either is verified, and the login goes only over it.\n",
          WithCommonOptions(
              {{"list", 0, "", "print each message's number, size and id, a line each"},
               {"retrieve", 0, "N",
                "print message N (also pop3://user@host/N); several, as a list\n"
                "(1,3,5), a range (2-7) or all, go to standard output one after\n"
                "another in the mbox form (From_ lines, >From quoting)"},
               {"headers", 0, "N",
                "print the header section of message N (TOP), or of several\n"
                "as --retrieve takes them"},
               {"lines", 0, "LINES", "with --headers: the first LINES lines of the body too (0)"},
               {"delete", 0, "N", "delete message N (once QUIT confirms it)"},
               {"output", 'o', "FILE",
                "write what is printed to FILE instead; it takes FILE's place\n"
                "only once it has come whole",
                false, ValueKind::File},
               {"maildir",
                0,
                "DIR",
                "store each message (all, or those of --retrieve) not stored\n"
                "before into the Maildir DIR (made when missing)",
                false,
                ValueKind::File,
                {{"mbox", "one mailbox at a time"}, {"output", "the messages go to DIR"}}},
               {"mbox",
                0,
                "FILE",
                "the same into the mbox FILE (mboxrd form, appended under a lock)",
                false,
                ValueKind::File,
                {{"output", "the messages go to the mbox"}}},
               {"delete-fetched", 0, "",
                "with --maildir or --mbox: delete each message on the server once\n"
                "it is safe on disk (once QUIT confirms it)"},
               {"stls", 0, "", "upgrade to TLS before the login"},
               UserOption("log in as NAME (as pop3://NAME@host)")}),
          RunMailbox};
}

}  // namespace telwire::cli
