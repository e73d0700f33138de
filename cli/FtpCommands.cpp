#include "FtpCommands.h"

#include <telwire/FileTransfer.h>

#include <memory>
#include <string>

#include "Delivery.h"
#include "DialogueTrace.h"
#include "Failure.h"
#include "LocalFile.h"
#include "OutputFile.h"
#include "Password.h"
#include "UserOption.h"

namespace telwire::cli {
namespace {

// RFC 1635: an anonymous login gives an address as its password.
constexpr char kAnonymousUser[] = "anonymous";
constexpr char kAnonymousPassword[] = "telwire@localhost";

// A logged-in session; the logout (QUIT) runs on every way out, so no session is left open on
// the server.
class FtpSession {
 public:
  // ftps://: explicit FTPS (RFC 4217), the login and every data connection over TLS.
  FtpSession(const Url& url, const TlsOptions& tls) : url_(url) {
    Login login{kAnonymousUser, Secret(kAnonymousPassword, sizeof kAnonymousPassword - 1)};
    if (!url.user.empty()) login = LoginFor(url);
    // ftps:// is explicit FTPS: AUTH TLS after the greeting.
    const ServerAddress address{url.host, url.port,
                                url.scheme == "ftps" ? Security::Upgrade : Security::Plain};
    const Outcome opened =
        OpenFileTransfer(session_, address, login.user, login.password.text(), tls);
    if (!opened) throw StepFailure(opened, url, "the login");
  }
  ~FtpSession() { CloseFileTransfer(session_); }  // its reply is not judged
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  FileTransferSession& session() { return session_; }
  const Url& url() const { return url_; }

 private:
  Url url_;
  FileTransferSession session_;
};

Url FtpUrl(const std::string& text) { return ParseUrl(text, {{"ftp", 21}, {"ftps", 21}}); }

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RunPut(const Arguments& arguments) {
  arguments.ExpectPositional(2, "FILE and URL");
  const std::string& path = arguments.Positional()[0];
  const bool fromInput = path == "-";
  Url url = FtpUrl(arguments.Positional()[1]);
  url.user = UserFor(arguments, url);
  std::string name = DecodedName(url.path);
  // curl's form: a URL ending in "/" stores the file under its own name.
  if (name.empty() || name.back() == '/') {
    if (fromInput) throw UsageError("standard input has no name: the URL must name the file");
    name += BaseName(path);
  }
  LocalFile file = fromInput ? LocalFile::StandardInput() : LocalFile::OpenOrdinary(path);

  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, arguments);
  FtpSession ftp(url, tls);
  Supply supply(file, ShowsProgress(arguments));
  const Outcome stored = StoreFile(ftp.session(), name, supply.Source());
  supply.Finish();
  if (!stored) throw StepFailure(stored, url, "the store of " + name);
}

void FetchListing(FtpSession& ftp, const std::string& name, OutputFile& out,
                  const Arguments& arguments, const DialogueTrace& trace) {
  Delivery delivery(out, ShowsProgress(arguments), [&] { return trace.Announced(); });
  ListingForm form;
  const Outcome done = ListDirectory(ftp.session(), name, delivery.Sink(), form);
  delivery.Finish();
  if (!done)
    throw StepFailure(done, ftp.url(),
                      "the listing of " + (name.empty() ? std::string("/") : name));
}

// The file from where out ends; a resumed one must end at the size the server gave (SIZE),
// for a resumed transfer's count cannot tell a cut rest from a whole one.
void FetchFile(FtpSession& ftp, const std::string& name, OutputFile& out,
               const Arguments& arguments, const DialogueTrace& trace, std::int64_t expected = -1) {
  Delivery delivery(out, ShowsProgress(arguments), [&] { return trace.Announced(); });
  const Outcome done =
      RetrieveFile(ftp.session(), name, delivery.Sink(), static_cast<std::uint64_t>(out.Resumed()));
  delivery.Finish();
  const std::string step = "the retrieval of " + name;
  if (!done) throw StepFailure(done, ftp.url(), step);
  if (expected >= 0 && out.Size() != expected)
    throw Failure(ExitStatus::Broken, step + " ended at byte " + std::to_string(out.Size()) +
                                          " of the " + std::to_string(expected) +
                                          " the server gave as its size");
}

// --continue: the server's size of the file judges what is there. A local file longer than
// the server's is no part of it and is refused; one as long is whole already (true); a
// shorter one is resumed and must end at that size. A server that tells no size (no SIZE)
// leaves the judgement to the retrieval's own count (false: nothing done yet).
bool FinishedAgainstSize(FtpSession& ftp, const std::string& name, OutputFile& out,
                         const Arguments& arguments, const DialogueTrace& trace) {
  if (out.Resumed() == 0) return false;
  std::uint64_t size = 0;
  const Outcome sized = RemoteFileSize(ftp.session(), name, size);
  if (!sized) {
    if (sized.kind != OutcomeKind::RefusedByServer && sized.kind != OutcomeKind::BadReply)
      throw StepFailure(sized, ftp.url(), "the size of " + name);
    return false;
  }
  const auto remote = static_cast<std::int64_t>(size);
  if (out.Resumed() > remote)
    throw Failure(ExitStatus::LocalFile,
                  "cannot resume: the local file holds " + std::to_string(out.Resumed()) +
                      " bytes, more than the " + std::to_string(remote) + " of " + name +
                      " on the server; it is not a part of it");
  if (out.Resumed() == remote) return true;
  FetchFile(ftp, name, out, arguments, trace, remote);
  return true;
}

void RunFetch(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  Url url = FtpUrl(arguments.Positional()[0]);
  url.user = UserFor(arguments, url);
  const std::string name = DecodedName(url.path);
  // curl's form: a URL ending in "/" (or naming no file) lists the directory.
  const bool listing = name.empty() || name.back() == '/';
  const std::string output = arguments.Value("output").value_or("-");
  // curl's "-C -": where the file ends; only that form, since the file itself says where.
  if (const auto at = arguments.Value("continue-at"); at && *at != "-")
    throw UsageError("-C takes \"-\" (resume where FILE ends), as --continue does");
  const bool resuming = arguments.Has("continue") || arguments.Has("continue-at");
  if (resuming && (listing || output == "-"))
    throw UsageError("--continue needs -o FILE and a URL naming a file");

  // Made before the server is reached: an output that cannot be written ends the command here.
  std::unique_ptr<OutputFile> out =
      resuming ? OutputFile::Resuming(output)
               : std::make_unique<OutputFile>(output, listing ? OutputFile::Leftover::Discarded
                                                              : OutputFile::Leftover::KeptAsPart);
  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, arguments);
  try {
    FtpSession ftp(url, tls);
    if (listing) {
      FetchListing(ftp, name, *out, arguments, trace);
    } else if (!resuming || !FinishedAgainstSize(ftp, name, *out, arguments, trace)) {
      FetchFile(ftp, name, *out, arguments, trace);
    }
    out->Commit();  // only a whole file takes the place of what was there
  } catch (const Failure& failure) {
    throw out->Telling(failure);
  }
}

}  // namespace

// -u NAME, the same as ftp://NAME@host.
OptionSpec FtpUserOption() {
  return UserOption(
      "log in as NAME (as ftp://NAME@host); the password from\n"
      "TELWIRE_PASSWORD or the terminal");
}

Command PutCommand() {
  return {"put", "put FILE|- ftp[s]://[user@]host[:port]/name",
          "Stores the local FILE (\"-\": standard input, read to its end) as name on the FTP\n"
          "server (USER, PASS, TYPE I, PASV, STOR), in binary. A URL ending in \"/\" stores it\n"
          "under FILE's own name. Without a user, the login is anonymous; with one, the\n"
          "password comes from TELWIRE_PASSWORD or is asked on the terminal. ftps:// logs in\n"
          "and moves the file over verified TLS (explicit FTPS: AUTH TLS, PBSZ 0, PROT P).\n",
          WithCommonOptions({FtpUserOption()}), RunPut};
}

Command FetchCommand() {
  return {
      "fetch", "fetch ftp[s]://[user@]host[:port]/name",
      "Retrieves name from the FTP server (USER, PASS, TYPE I, PASV, RETR), in binary, to\n"
      "standard output. A URL ending in \"/\" prints the directory's listing (MLSD where the\n"
      "server offers it, else LIST), its bytes as sent. The login, and ftps://, are as for\n"
      "put.\n",
      WithCommonOptions(
          {{"output", 'o', "FILE",
            "write the file to FILE instead (\"-\": standard output); it\n"
            "takes FILE's place only once it has come whole",
            false, ValueKind::File},
           {"continue",
            0,
            "",
            "resume: FILE.part (or FILE) of -o keeps what it holds, and only\n"
            "the rest is asked for (REST) and added to it",
            false,
            ValueKind::Text,
            {},
            "Where the server tells the file's size (SIZE), the result must have it: a rest\n"
            "cut short fails (status 7), and a local file longer than the server's is refused."},
           {"continue-at", 'C', "-", "curl's form of --continue"},
           FtpUserOption()}),
      RunFetch};
}

}  // namespace telwire::cli
