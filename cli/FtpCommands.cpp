#include "FtpCommands.h"

#include <telwire/AsciiText.h>
#include <telwire/FileTransfer.h>
#include <telwire/Transcript.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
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
  FtpSession(const Url& url, const TlsOptions& tls, bool active = false) : url_(url) {
    session_.active = active;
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

// The URL with the login's user: -u NAME, else the URL's own.
Url FtpUrlOf(const Arguments& arguments, const std::string& text) {
  Url url = FtpUrl(text);
  url.user = UserFor(arguments, url);
  return url;
}

// RFC 1738 3.2.2: ";type=a" (ASCII), ";type=i" (binary) or ";type=d" (the names of a folder)
// at the end of the path, taken off it; 0 when it ends otherwise.
char TakeTypeCode(Url& url) {
  constexpr std::string_view kType = ";type=";
  std::string& path = url.path;
  if (path.size() < kType.size() + 1) return 0;
  const std::size_t at = path.size() - kType.size() - 1;
  const std::string said = LowerCased(std::string_view(path).substr(at, kType.size()));
  const char code = LowerCase(path.back());
  if (said != kType) return 0;
  if (code != 'a' && code != 'i' && code != 'd')
    throw UsageError("the URL's ;type= is a, i or d (RFC 1738)");
  path.erase(at);
  return code;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void PutTree(FtpSession& ftp, const std::filesystem::path& local, const std::string& remote,
             const Arguments& arguments, int depth);

void RunPut(const Arguments& arguments) {
  arguments.ExpectPositional(2, "FILE and URL");
  const std::string& path = arguments.Positional()[0];
  if (arguments.Has("recursive")) {
    const Url url = FtpUrlOf(arguments, arguments.Positional()[1]);
    if (!std::filesystem::is_directory(path)) throw UsageError("-r: " + path + " is not a folder");
    const TlsOptions tls = TlsFor(arguments);
    const DialogueTrace trace(TranscriptProtocol::Ftp, arguments);
    FtpSession ftp(url, tls, arguments.Has("active"));
    std::string remote = DecodedName(url.path);
    while (!remote.empty() && remote.back() == '/') remote.pop_back();
    return PutTree(ftp, path, remote, arguments, 0);
  }
  const bool fromInput = path == "-";
  Url url = FtpUrlOf(arguments, arguments.Positional()[1]);
  const char type = TakeTypeCode(url);
  if (type == 'd') throw UsageError("put stores a file: ;type=d names a listing");
  std::string name = DecodedName(url.path);
  // curl's form: a URL ending in "/" stores the file under its own name.
  if (name.empty() || name.back() == '/') {
    if (fromInput) throw UsageError("standard input has no name: the URL must name the file");
    name += BaseName(path);
  }
  LocalFile file = fromInput ? LocalFile::StandardInput() : LocalFile::OpenOrdinary(path);

  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, arguments);
  FtpSession ftp(url, tls, arguments.Has("active"));
  ftp.session().ascii = type == 'a';
  Supply supply(file, ShowsProgress(arguments));
  const Outcome stored = StoreFile(ftp.session(), name, supply.Source());
  supply.Finish();
  if (!stored) throw StepFailure(stored, url, "the store of " + name);
}

// How a listing is shown: the bytes as sent, names alone, or one line per entry.
enum class ListingShape { Raw, Names, Long };

ListingShape ShapeOf(const Arguments& arguments) {
  if (arguments.Has("list-only")) return ListingShape::Names;
  if (arguments.Has("long")) return ListingShape::Long;
  return ListingShape::Raw;
}

// The modify fact as "2026-01-01 00:00:00" (UTC); as given when it is not of that form.
std::string ShownTime(const std::string& fact) {
  if (fact.empty()) return std::string(19, ' ').replace(0, 1, "-");
  if (fact.size() < 14 || fact.find_first_not_of("0123456789") < 14) return VisibleBytes(fact);
  return fact.substr(0, 4) + "-" + fact.substr(4, 2) + "-" + fact.substr(6, 2) + " " +
         fact.substr(8, 2) + ":" + fact.substr(10, 2) + ":" + fact.substr(12, 2);
}

// One MLSD entry as "file        1234 2026-01-01 00:00:00 name"; the folder itself and its
// parent (cdir, pdir) are left out, as ls leaves out "." and "..". An unreadable line is shown
// as it came, made visible.
std::string LongLine(const std::string& line) {
  ListingEntry entry;
  if (!ParseListingLine(line, entry)) return VisibleBytes(line) + "\n";
  if (entry.type == "cdir" || entry.type == "pdir") return "";
  std::string type = VisibleBytes(entry.type.empty() ? "-" : entry.type);
  if (type.size() < 4) type.resize(4, ' ');
  std::string size = entry.sized ? std::to_string(entry.size) : "-";
  if (size.size() < 12) size.insert(0, 12 - size.size(), ' ');
  return type + " " + size + " " + ShownTime(entry.modified) + " " + VisibleBytes(entry.name) +
         "\n";
}

// Lines as they come, cut at LF (a CR before it dropped), each shown as the shape asks and
// written to the sink; a line longer than any listing's fails the listing.
class ListingLines {
 public:
  ListingLines(ByteSink out, std::function<std::string(const std::string&)> show)
      : out_(std::move(out)), show_(std::move(show)) {}
  ByteSink Sink() {
    return [this](std::string_view piece) {
      for (const char c : piece) {
        if (c != '\n') {
          line_ += c;
          if (line_.size() > kLongestLine) return Fail();
          continue;
        }
        if (!Flush()) return false;
      }
      return true;
    };
  }
  // What is left after the last LF is written; false when a line was too long.
  bool Finish() {
    if (!tooLong_ && !line_.empty()) Flush();
    return !tooLong_;
  }

 private:
  static constexpr std::size_t kLongestLine = 64 * 1024;
  bool Fail() {
    tooLong_ = true;
    return false;
  }
  bool Flush() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    const std::string shown = show_(line_);
    line_.clear();
    return shown.empty() || out_(shown);
  }
  ByteSink out_;
  std::function<std::string(const std::string&)> show_;
  std::string line_;
  bool tooLong_ = false;
};

// The listing in the shape asked: --raw (and by default) the bytes as sent; -l the names of
// NLST, made visible; --long the MLSD entries read into one line each, or the server's own
// LIST lines, made visible, where it has no MLSD.
void FetchListing(FtpSession& ftp, const std::string& name, OutputFile& out,
                  const Arguments& arguments, const DialogueTrace& trace, bool namesOnly = false) {
  Delivery delivery(out, ShowsProgress(arguments), [&] { return trace.Announced(); });
  const ListingShape shape = namesOnly ? ListingShape::Names : ShapeOf(arguments);
  ListingForm form = ListingForm::List;
  ListingLines lines(delivery.Sink(), [&](const std::string& line) {
    if (shape == ListingShape::Long && form == ListingForm::Mlsd) return LongLine(line);
    return VisibleBytes(line) + "\n";
  });
  Outcome done;
  if (shape == ListingShape::Raw) {
    done = ListDirectory(ftp.session(), name, delivery.Sink(), form);
  } else if (shape == ListingShape::Names) {
    done = ListNames(ftp.session(), name, lines.Sink());
  } else {
    done = ListDirectory(ftp.session(), name, lines.Sink(), form);
  }
  const bool whole = shape == ListingShape::Raw || lines.Finish();
  delivery.Finish();
  if (!whole) throw Failure(ExitStatus::Broken, "a line of the listing is longer than 64 KiB");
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

// --- whole trees (-r) ---------------------------------------------------------------------

// How deep a tree may go: a server whose folders lead into themselves ends here.
constexpr int kDeepestTree = 64;

// A path below the remote folder: the folder's own path without its trailing "/", then name.
std::string Below(std::string folder, const std::string& name) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder.empty() ? name : folder + "/" + name;
}

// The remote folder's tree into the local folder: every entry of every listing is checked
// (ListEntries) before any of them is written, so that no name leads out of the folder; files
// and folders alone are copied, anything else (a link, a device) is skipped.
void FetchTree(FtpSession& ftp, const std::string& remote, const std::filesystem::path& local,
               const Arguments& arguments, const DialogueTrace& trace, int depth = 0) {
  if (depth > kDeepestTree)
    throw Failure(ExitStatus::Refused, "the tree is deeper than " + std::to_string(kDeepestTree) +
                                           " folders at " + remote);
  std::vector<ListingEntry> entries;
  const Outcome listed = ListEntries(ftp.session(), remote, entries);
  if (!listed)
    throw StepFailure(listed, ftp.url(), "the listing of " + (remote.empty() ? "/" : remote));
  std::error_code failed;
  std::filesystem::create_directory(local, failed);
  if (failed || !std::filesystem::is_directory(local))
    throw Failure(ExitStatus::LocalFile, "cannot create the folder " + local.string());
  for (const ListingEntry& entry : entries) {
    const std::string name = Below(remote, entry.name);
    if (entry.type == "dir") {
      FetchTree(ftp, name, local / entry.name, arguments, trace, depth + 1);
    } else if (entry.type == "file") {
      OutputFile out((local / entry.name).string(), OutputFile::Leftover::KeptAsPart);
      try {
        FetchFile(ftp, name, out, arguments, trace);
        out.Commit();
      } catch (const Failure& failure) {
        throw out.Telling(failure);
      }
    }
  }
}

// The local folder's tree into the remote folder: MKD for each folder (one already there
// answers with a refusal, which the stores below then judge), STOR for each ordinary file;
// links and anything else are skipped.
void PutTree(FtpSession& ftp, const std::filesystem::path& local, const std::string& remote,
             const Arguments& arguments, int depth) {
  if (depth > kDeepestTree)
    throw Failure(ExitStatus::LocalFile,
                  "the tree is deeper than " + std::to_string(kDeepestTree) + " folders");
  if (!remote.empty()) MakeFolder(ftp.session(), remote);
  std::error_code failed;
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(local, failed))
    entries.push_back(entry);
  if (failed) throw Failure(ExitStatus::LocalFile, "cannot read the folder " + local.string());
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const std::string name = Below(remote, entry.path().filename().string());
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      PutTree(ftp, entry.path(), name, arguments, depth + 1);
    } else if (entry.is_regular_file()) {
      LocalFile file = LocalFile::OpenOrdinary(entry.path().string());
      Supply supply(file, ShowsProgress(arguments));
      const Outcome stored = StoreFile(ftp.session(), name, supply.Source());
      supply.Finish();
      if (!stored) throw StepFailure(stored, ftp.url(), "the store of " + name);
    }
  }
}

// One URL of fetch: what it names, and the -o paired with it.
struct FetchItem {
  Url url;
  std::string name;
  bool listing = false;
  std::string output = "-";
  char type = 0;  // of ";type=", 0 without one
};

// The session for the URL: the one already open when it is the same server and login, else a
// new one (the one before logged out).
FtpSession& SessionFor(std::unique_ptr<FtpSession>& ftp, const Url& url, const TlsOptions& tls,
                       bool active) {
  const auto same = [&](const Url& a) {
    return a.scheme == url.scheme && a.host == url.host && a.port == url.port && a.user == url.user;
  };
  if (ftp && same(ftp->url())) return *ftp;
  ftp.reset();
  ftp = std::make_unique<FtpSession>(url, tls, active);
  return *ftp;
}

void FetchOne(std::unique_ptr<FtpSession>& ftp, const FetchItem& item, bool resuming,
              const TlsOptions& tls, const Arguments& arguments, const DialogueTrace& trace) {
  // Made before the server is reached: an output that cannot be written ends the URL here.
  std::unique_ptr<OutputFile> out =
      resuming ? OutputFile::Resuming(item.output)
               : std::make_unique<OutputFile>(item.output, item.listing
                                                               ? OutputFile::Leftover::Discarded
                                                               : OutputFile::Leftover::KeptAsPart);
  try {
    FtpSession& session = SessionFor(ftp, item.url, tls, arguments.Has("active"));
    session.session().ascii = item.type == 'a';
    if (item.listing) {
      FetchListing(session, item.name, *out, arguments, trace, item.type == 'd');
    } else if (!resuming || !FinishedAgainstSize(session, item.name, *out, arguments, trace)) {
      FetchFile(session, item.name, *out, arguments, trace);
    }
    out->Commit();  // only a whole file takes the place of what was there
  } catch (const Failure& failure) {
    // A session that failed otherwise than by a refusal may hold a reply still to come.
    if (failure.status() != ExitStatus::Refused) ftp.reset();
    throw out->Telling(failure);
  }
}

// fetch URL... : the URLs one after another, those on the same server with the same user over
// one login; each takes the -o in its place, as get pairs them.
void RunFetch(const Arguments& arguments) {
  const std::vector<std::string>& urls = arguments.Positional();
  if (urls.empty()) throw UsageError("missing URL");
  const std::vector<std::string> outputs = arguments.Values("output");
  if (outputs.size() > urls.size())
    throw UsageError(urls.size() == 1 ? "-o: one name for the output"
                                      : std::to_string(outputs.size()) + " of -o for " +
                                            std::to_string(urls.size()) + " URLs");
  // curl's "-C -": where the file ends; only that form, since the file itself says where.
  if (const auto at = arguments.Value("continue-at"); at && *at != "-")
    throw UsageError("-C takes \"-\" (resume where FILE ends), as --continue does");
  const bool resuming = arguments.Has("continue") || arguments.Has("continue-at");
  std::vector<FetchItem> items;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    FetchItem item;
    item.url = FtpUrlOf(arguments, urls[i]);
    item.type = TakeTypeCode(item.url);
    item.name = DecodedName(item.url.path);
    // curl's form: a URL ending in "/" (or naming no file) lists the directory.
    item.listing = item.name.empty() || item.name.back() == '/' || item.type == 'd';
    if (i < outputs.size()) item.output = outputs[i];
    if (resuming && (item.listing || item.output == "-"))
      throw UsageError("--continue needs -o FILE and a URL naming a file");
    if (resuming && item.type == 'a')
      throw UsageError("--continue: a file moved in ASCII (;type=a) cannot be resumed");
    items.push_back(std::move(item));
  }

  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, arguments);
  if (arguments.Has("recursive")) {
    if (items.size() != 1 || outputs.size() != 1 || outputs[0] == "-" || resuming)
      throw UsageError("-r takes one URL and -o FOLDER, the folder the tree goes into");
    FtpSession ftp(items[0].url, tls, arguments.Has("active"));
    return FetchTree(ftp, items[0].name, outputs[0], arguments, trace);
  }
  std::unique_ptr<FtpSession> ftp;
  if (items.size() == 1) return FetchOne(ftp, items[0], resuming, tls, arguments, trace);
  // A URL that fails is told and the others go on; the status is the first failure's.
  std::optional<ExitStatus> first;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      FetchOne(ftp, items[i], resuming, tls, arguments, trace);
    } catch (const Failure& failure) {
      std::cerr << "telwire fetch: " << VisibleBytes(WithoutPassword(urls[i]).substr(0, 200))
                << ": " << VisibleBytes(failure.what()) << "\n";
      if (!first) first = failure.status();
      ++failed;
    }
  }
  if (first)
    throw Failure(*first,
                  std::to_string(failed) + " of " + std::to_string(items.size()) + " URLs failed");
}

// The name the URL gives, which must name something (not end in "/" alone).
std::string NamedBy(const Url& url, const char* what) {
  std::string name = DecodedName(url.path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty() || name == "/") throw UsageError(std::string("the URL must name the ") + what);
  return name;
}

// One change on the server the URL names, over its own login.
void Change(const Arguments& arguments, const Url& url,
            const std::function<Outcome(FileTransferSession&)>& change, const std::string& step) {
  const TlsOptions tls = TlsFor(arguments);
  const DialogueTrace trace(TranscriptProtocol::Ftp, arguments);
  FtpSession ftp(url, tls);
  const Outcome done = change(ftp.session());
  if (!done) throw StepFailure(done, url, step);
}

void RunRemove(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  const Url url = FtpUrlOf(arguments, arguments.Positional()[0]);
  const std::string name = NamedBy(url, "file");
  Change(
      arguments, url, [&](FileTransferSession& s) { return RemoveFile(s, name); },
      "the removal of " + name);
}

void RunRename(const Arguments& arguments) {
  arguments.ExpectPositional(2, "URL and NEWNAME");
  const Url url = FtpUrlOf(arguments, arguments.Positional()[0]);
  const std::string from = NamedBy(url, "file or folder");
  const std::string& to = arguments.Positional()[1];
  if (to.empty()) throw UsageError("NEWNAME is empty");
  Change(
      arguments, url, [&](FileTransferSession& s) { return RenameFile(s, from, to); },
      "the renaming of " + from);
}

void RunMakeFolder(const Arguments& arguments) {
  arguments.ExpectPositional(1, "URL");
  const Url url = FtpUrlOf(arguments, arguments.Positional()[0]);
  const std::string name = NamedBy(url, "folder");
  Change(
      arguments, url, [&](FileTransferSession& s) { return MakeFolder(s, name); },
      "the making of " + name);
}

// --active, as curl's -P with the control connection's own address.
OptionSpec ActiveOption() {
  return {"active",
          0,
          "",
          "active mode: the server connects to a port this side listens on\n"
          "(PORT, EPRT over IPv6), taken only from the server's address",
          false,
          ValueKind::Text,
          {},
          "For servers whose passive ports cannot be reached. The port is on the address the\n"
          "control connection leaves from; a connection from any other address is turned\n"
          "away, and one that does not come within the connect limit fails (status 9)."};
}

}  // namespace

// -u NAME, the same as ftp://NAME@host.
OptionSpec FtpUserOption() {
  return UserOption(
      "log in as NAME (as ftp://NAME@host); the password from\n"
      "TELWIRE_PASSWORD or the terminal");
}

Command FtpRemoveCommand() {
  return {"ftp-rm", "ftp-rm ftp[s]://[user@]host[:port]/name",
          "Removes the file name from the FTP server (DELE). The login, and ftps://, are as\n"
          "for put.\n",
          WithCommonOptions({FtpUserOption()}), RunRemove};
}

Command FtpRenameCommand() {
  return {"ftp-mv", "ftp-mv ftp[s]://[user@]host[:port]/name NEWNAME",
          "Renames (or moves) the file or folder name on the FTP server to NEWNAME, a path as\n"
          "the server takes it (RNFR, RNTO). The login, and ftps://, are as for put.\n",
          WithCommonOptions({FtpUserOption()}), RunRename};
}

Command FtpMakeFolderCommand() {
  return {"ftp-mkdir", "ftp-mkdir ftp[s]://[user@]host[:port]/name",
          "Makes the folder name on the FTP server (MKD). The login, and ftps://, are as for\n"
          "put.\n",
          WithCommonOptions({FtpUserOption()}), RunMakeFolder};
}

Command PutCommand() {
  return {"put", "put FILE|- ftp[s]://[user@]host[:port]/name",
          "Stores the local FILE (\"-\": standard input, read to its end) as name on the FTP\n"
          "server (USER, PASS, TYPE I, PASV, STOR), in binary. A URL ending in \"/\" stores it\n"
          "under FILE's own name. Without a user, the login is anonymous; with one, the\n"
          "password comes from TELWIRE_PASSWORD or is asked on the terminal. ftps:// logs in\n"
          "and moves the file over verified TLS (explicit FTPS: AUTH TLS, PBSZ 0, PROT P).\n",
          WithCommonOptions({ActiveOption(),
                             {"recursive", 'r', "",
                              "FILE is a folder: its whole tree is stored under the URL's\n"
                              "folder (MKD for each folder, STOR for each file; links skipped)"},
                             FtpUserOption()}),
          RunPut};
}

Command FetchCommand() {
  return {
      "fetch", "fetch ftp[s]://[user@]host[:port]/name...",
      "Retrieves name from the FTP server (USER, PASS, TYPE I, PASV, RETR), in binary, to\n"
      "standard output. A URL ending in \"/\" prints the directory's listing (MLSD where the\n"
      "server offers it, else LIST), its bytes as sent, or as -l or --long show it. The\n"
      "login, and ftps://, are as for put. Several URLs are fetched one after another, each\n"
      "to the -o given in its place (the first URL the first -o), those on the same server\n"
      "with the same user over one login; a URL that fails is told and the others go on,\n"
      "and the status is that of the first that failed.\n",
      WithCommonOptions(
          {{"output", 'o', "FILE",
            "write the file to FILE instead (\"-\": standard output); it\n"
            "takes FILE's place only once it has come whole (one for each\n"
            "URL, in order)",
            true, ValueKind::File},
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
           ActiveOption(),
           {"recursive", 'r', "",
            "the URL names a folder: its whole tree goes into the folder of -o\n"
            "(made when missing), walked by MLSD; a listing whose names would\n"
            "lead out of it (\"../x\", \"/etc/x\") fails before anything of it\n"
            "is written"},
           {"list-only",
            'l',
            "",
            "for a URL ending in \"/\": the names alone (NLST), one a line,\n"
            "control bytes shown as \\r, \\xHH",
            false,
            ValueKind::Text,
            {{"long", "they are two forms of the listing"},
             {"raw", "they are two forms of the listing"}}},
           {"long",
            0,
            "",
            "for a URL ending in \"/\": one line per entry, its type, size,\n"
            "time of change (UTC) and name, read from MLSD",
            false,
            ValueKind::Text,
            {{"raw", "they are two forms of the listing"}},
            "Where the server has no MLSD, its own LIST lines are shown, control bytes made\n"
            "visible."},
           {"raw", 0, "", "for a URL ending in \"/\": the listing's bytes as sent (the default)"},
           FtpUserOption()}),
      RunFetch};
}

}  // namespace telwire::cli
