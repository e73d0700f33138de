#include "telwire/FileTransfer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "common/SecretText.h"
#include "ftp/DataConnection.h"
#include "ftp/FileBytes.h"
#include "ftp/FtpReplies.h"
#include "telwire/AsciiText.h"
#include "telwire/Exception.h"
#include "telwire/FtpSock.h"
#include "telwire/Transcript.h"

namespace telwire {
namespace {

Outcome NotOpen() { return Failed(OutcomeKind::BadInput, "The FTP session is not open"); }

using ftp::AbortStore;
using ftp::DataConnection;
using ftp::DataEnding;
using ftp::Expected;
using ftp::ExpectedCount;
using ftp::FinishData;
using ftp::JudgeCount;
using ftp::LocalLineEnds;
using ftp::Receipt;
using ftp::ReceiveToSink;
using ftp::SendFromSource;
using ftp::WireLineEnds;

// The engine's data connection for the command, in the session's mode. A passive reply whose
// numbers are not integers names no port: a bad reply, the session still in step.
Outcome OpenData(FileTransferSession& session, const std::string& command, DataConnection& data) {
  try {
    return ftp::OpenData(session.server, {.command = command, .active = session.active}, data);
  } catch (const EConvertError&) {
    return Failed(OutcomeKind::BadReply, "The server's passive reply names no port",
                  LastReply(session.server), ReplyNumber(LastReply(session.server)));
  }
}

// The type a transfer asks for: ASCII where the session says so, else binary.
Outcome TransferType(FileTransferSession& session) {
  if (!session.ascii) return ftp::BinaryType(session.server);
  return Command(session.server, "TYPE A", kPositiveCompletion, "TYPE A");
}

// FEAT (RFC 2389), asked once per session; a server without it offers nothing more.
Outcome AskFeatures(FileTransferSession& session) {
  if (session.featuresAsked) return Succeeded();
  SendLine(session.server, "FEAT");
  Outcome feat = ExpectReplyLines(session.server, kPositiveCompletion, "FEAT", session.features);
  if (feat.kind == OutcomeKind::RefusedByServer) {
    session.features.clear();
    feat = Succeeded();
  }
  session.featuresAsked = feat.ok();
  return feat;
}

// True when a FEAT line (" MLST type*;size*;") names the feature as its first word.
bool Offers(const FileTransferSession& session, const std::string& feature) {
  // The first line and the last carry the code; the features stand between them.
  for (std::size_t i = 1; i + 1 < session.features.size(); ++i) {
    std::string word = session.features[i];
    word.erase(0, word.find_first_not_of(' '));
    word = word.substr(0, word.find(' '));
    word = UpperCased(word);
    if (word == feature) return true;
  }
  return false;
}

// The file's size by SIZE (RFC 3659 4), asked in binary: none when the server does not tell
// it (no SIZE command, not for this file, no number); the step's failure when the session
// failed.
Outcome AskSize(FileTransferSession& session, const std::string& name,
                std::optional<std::uint64_t>& size) {
  const Outcome reply = Command(session.server, "SIZE " + name, kPositiveCompletion, "SIZE");
  if (reply.kind == OutcomeKind::RefusedByServer) return Succeeded();
  if (!reply) return reply;
  std::uint64_t count = 0;
  if (reply.replyCode == 213 && ftp::ReadCount(reply.serverReply, 4, count)) size = count;
  return reply;
}

// The path of a reply to PWD: 257 "/a ""b""" (RFC 959 Appendix II), a quote inside doubled.
bool QuotedPath(const std::string& reply, std::string& path) {
  std::size_t at = reply.find('"');
  if (at == std::string::npos) return false;
  path.clear();
  for (++at; at < reply.size(); ++at) {
    if (reply[at] != '"') {
      path += reply[at];
    } else if (at + 1 < reply.size() && reply[at + 1] == '"') {
      path += '"';
      ++at;
    } else {
      return !path.empty();
    }
  }
  return false;
}

// A LIST of a folder that is not there may come as an empty listing (vsftpd sends one with
// 226), so the folder is entered first, as curl does, and left again for the one the session
// was in. A server that does not say where it is gets the LIST alone.
Outcome CheckFolder(FileTransferSession& session, const std::string& path) {
  const Outcome where = Command(session.server, "PWD", kPositiveCompletion, "PWD");
  std::string home;
  if (where.kind == OutcomeKind::RefusedByServer) return Succeeded();
  if (!where) return where;
  if (!QuotedPath(where.serverReply, home) || !CheckLineField(home, "folder")) return Succeeded();
  const Outcome entered =
      Command(session.server, "CWD " + path, kPositiveCompletion, "to enter the folder " + path);
  if (!entered) return entered;
  return Command(session.server, "CWD " + home, kPositiveCompletion, "to go back to " + home);
}

}  // namespace

Outcome OpenFileTransfer(FileTransferSession& session, const ServerAddress& address,
                         const std::string& user, const std::string& password,
                         const TlsOptions& tls) {
  Outcome step = CheckLineField(user, "user name");
  if (step) step = CheckLineField(password, "password");
  if (!step) return step;
  session.features.clear();
  session.featuresAsked = false;
  step = OpenServerDialogue(session.server, address, tls, kPositiveCompletion);
  if (!step) return step;
  // RFC 4217 4: nothing of the login goes in the clear.
  if (address.security == Security::Upgrade)
    step = UpgradeServerDialogue(session.server, "AUTH TLS", kPositiveCompletion, tls);
  if (step) {
    step = Command(session.server, "USER " + user, kPositiveIntermediate, "the user name");
    // A server that needs no password says so at once (RFC 959 5.4: 230 to USER).
    if (step.kind == OutcomeKind::RefusedByServer && step.replyCode / 100 == 2) {
      step = Succeeded(step.serverReply, step.replyCode);
    } else if (step) {
      const SecretText pass("PASS ", password);
      step = Command(session.server, pass.text, kPositiveCompletion, "the password");
    }
  }
  // RFC 4217 8, 9: no buffering, and every data connection protected.
  if (step && address.security != Security::Plain) {
    step = Command(session.server, "PBSZ 0", kPositiveCompletion, "PBSZ 0");
    if (step) step = Command(session.server, "PROT P", kPositiveCompletion, "PROT P");
  }
  if (step) return step;
  return EndFailedOpening(session.server, std::move(step), "QUIT", kPositiveCompletion);
}

Outcome RetrieveFile(FileTransferSession& session, const std::string& name, const ByteSink& sink,
                     std::uint64_t offset) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(name, "file name");
  // In ASCII the bytes on the wire are not the file's: no offset or count can be judged.
  if (step && session.ascii && offset > 0)
    step = Failed(OutcomeKind::BadInput, "A retrieval in ASCII cannot be resumed");
  if (step) step = TransferType(session);
  std::optional<std::uint64_t> size;
  if (step && !session.ascii) step = AskSize(session, name, size);
  if (!step) return step;
  if (size && offset >= *size) {
    if (offset == *size) return Succeeded(step.serverReply, step.replyCode);  // nothing is left
    return Failed(OutcomeKind::BadInput,
                  "The file on the server has " + std::to_string(*size) +
                      " bytes, fewer than the " + std::to_string(offset) +
                      " to resume after: the local file is longer than the remote one",
                  step.serverReply, step.replyCode);
  }
  if (offset > 0) {
    step = Command(session.server, "REST " + std::to_string(offset), kPositiveIntermediate,
                   "resuming at byte " + std::to_string(offset));
  }
  DataConnection data;
  const std::string command = "RETR " + name;
  if (step) step = OpenData(session, command, data);
  if (!step) return step;
  const ExpectedCount expected =
      session.ascii ? ExpectedCount{} : Expected(size, data.preliminary, offset);
  std::uint64_t announced = 0;
  std::int64_t total = -1;
  if (size) {
    total = static_cast<std::int64_t>(*size - offset);
  } else if (!session.ascii && AnnouncedByteCount(data.preliminary.serverReply, announced)) {
    total = static_cast<std::int64_t>(announced);
  }
  // The transcript tells where the count came from: SIZE, or the reply to RETR.
  TraceNoteOf(TraceNote::RetrievalStarted, data.socket, size ? "SIZE" : "", total);
  Receipt receipt;
  LocalLineEnds lines(sink);
  Outcome transfer = ReceiveToSink(session.server, data.socket, session.ascii ? lines.Sink() : sink,
                                   expected, command, receipt);
  if (transfer && session.ascii && !lines.Finish())
    transfer = Failed(OutcomeKind::LocalFile, "The file could not be written");
  // The caller read the bytes: their count is the caller's.
  TraceNoteOf(TraceNote::RetrievalEnded, data.socket, transfer ? "" : "cut", -1);
  if (transfer) transfer = JudgeCount(expected, receipt.received);
  return FinishData(session.server, data.socket, std::move(transfer), command, receipt);
}

Outcome StoreFile(FileTransferSession& session, const std::string& name, const ByteSource& source) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(name, "file name");
  if (step) step = TransferType(session);
  DataConnection data;
  const std::string command = "STOR " + name;
  if (step) step = OpenData(session, command, data);
  if (!step) return step;
  std::uint64_t sent = 0;
  bool lastWasCr = false;
  Outcome transfer =
      SendFromSource(data.socket, session.ascii ? WireLineEnds(source, lastWasCr) : source, sent);
  if (transfer.kind == OutcomeKind::LocalFile)
    return AbortStore(session.server, data.socket, std::move(transfer), sent);
  if (transfer) transfer = DataEnding(data.socket, "sending the data");
  return FinishData(session.server, data.socket, std::move(transfer), command);
}

namespace {

// A listing's command over a data connection of its own, its lines to the sink as they come.
Outcome ReceiveListing(FileTransferSession& session, const std::string& command,
                       const ByteSink& sink) {
  DataConnection data;
  if (Outcome opened = OpenData(session, command, data); !opened) return opened;
  Receipt receipt;
  Outcome transfer = ReceiveToSink(session.server, data.socket, sink, {}, command, receipt);
  return FinishData(session.server, data.socket, std::move(transfer), command, receipt);
}

}  // namespace

Outcome ListDirectory(FileTransferSession& session, const std::string& path, const ByteSink& sink,
                      ListingForm& form) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(path, "path");
  if (step) step = AskFeatures(session);
  if (!step) return step;
  // RFC 3659 7.8: a server that offers MLST offers MLSD with it.
  form = Offers(session, "MLST") || Offers(session, "MLSD") ? ListingForm::Mlsd : ListingForm::List;
  std::string command = form == ListingForm::Mlsd ? "MLSD" : "LIST";
  // MLSD refuses a folder that is not there; LIST need not.
  if (!path.empty() && form == ListingForm::List) step = CheckFolder(session, path);
  if (!step) return step;
  if (!path.empty()) command += " " + path;
  return ReceiveListing(session, command, sink);
}

Outcome ListNames(FileTransferSession& session, const std::string& path, const ByteSink& sink) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(path, "path");
  // NLST, as LIST, may list a folder that is not there as empty.
  if (step && !path.empty()) step = CheckFolder(session, path);
  if (!step) return step;
  const std::string command = path.empty() ? "NLST" : "NLST " + path;
  return ReceiveListing(session, command, sink);
}

bool ParseListingLine(std::string_view line, ListingEntry& entry) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return false;
  ListingEntry read;
  read.name = std::string(line.substr(space + 1));
  std::string_view facts = line.substr(0, space);
  while (!facts.empty()) {
    const std::size_t end = facts.find(';');
    const std::string_view fact = facts.substr(0, end);
    facts = end == std::string_view::npos ? std::string_view{} : facts.substr(end + 1);
    const std::size_t equals = fact.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    std::string key(fact.substr(0, equals));
    std::string value(fact.substr(equals + 1));
    // Fact names, and the type's value, are not case-sensitive (RFC 3659 7.5).
    const auto lower = [](std::string& text) { text = LowerCased(text); };
    lower(key);
    if (key == "type") {
      lower(value);
      read.type = value;
    } else if (key == "size") {
      read.sized = value.find_first_not_of("0123456789") == std::string::npos &&
                   ftp::ReadCount(value, 0, read.size);
      if (!read.sized) read.size = 0;  // none, or past 64 bits
    } else if (key == "modify") {
      read.modified = value;
    }
  }
  entry = std::move(read);
  return true;
}

bool IsPlainEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

Outcome ListEntries(FileTransferSession& session, const std::string& path,
                    std::vector<ListingEntry>& entries, std::size_t most) {
  constexpr std::size_t kLongestLine = 64 * 1024;
  if (!session.server.open) return NotOpen();
  Outcome step = AskFeatures(session);
  if (!step) return step;
  if (!Offers(session, "MLST") && !Offers(session, "MLSD"))
    return Failed(OutcomeKind::RefusedByServer, "The server offers no MLSD to list entries by");
  std::vector<ListingEntry> read;
  std::string line;
  Outcome wrong;  // what the listing held that cannot be taken
  const auto take = [&]() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ListingEntry entry;
    if (line.empty()) return true;
    if (!ParseListingLine(line, entry)) {
      wrong = Failed(OutcomeKind::BadReply, "The listing holds a line that is no MLSD entry");
    } else if (entry.type == "cdir" || entry.type == "pdir") {
      // the folder itself and its parent
    } else if (!IsPlainEntryName(entry.name)) {
      wrong = Failed(OutcomeKind::BadReply, "The listing names \"" + VisibleBytes(entry.name) +
                                                "\", which is not a name inside the folder");
    } else if (read.size() >= most) {
      wrong = Failed(OutcomeKind::TooMuch,
                     "The listing holds more than " + std::to_string(most) + " entries");
    } else {
      read.push_back(std::move(entry));
    }
    line.clear();
    return wrong.ok();
  };
  const ByteSink sink = [&](std::string_view piece) {
    for (const char c : piece) {
      if (c == '\n') {
        if (!take()) return false;
      } else if (line.size() < kLongestLine) {
        line += c;
      } else {
        wrong = Failed(OutcomeKind::TooMuch, "The listing holds a line longer than 64 KiB");
        return false;
      }
    }
    return true;
  };
  ListingForm form;
  step = ListDirectory(session, path, sink, form);
  if (!wrong) return wrong;
  if (step && !line.empty() && !take()) return wrong;
  if (!step) return step;
  entries = std::move(read);
  return step;
}

namespace {

// A command on a name that must not carry a line break, judged by the code it expects.
Outcome NameCommand(FileTransferSession& session, const std::string& verb, const std::string& name,
                    char code) {
  if (!session.server.open) return NotOpen();
  const Outcome checked = CheckLineField(name, "name");
  if (!checked) return checked;
  return Command(session.server, verb + " " + name, code, verb + " " + name);
}

}  // namespace

Outcome RemoveFile(FileTransferSession& session, const std::string& name) {
  return NameCommand(session, "DELE", name, kPositiveCompletion);
}

Outcome RenameFile(FileTransferSession& session, const std::string& from, const std::string& to) {
  if (!session.server.open) return NotOpen();
  // Both names are checked before RNFR goes out, so no half rename is left pending.
  const Outcome checked = CheckLineField(to, "new name");
  if (!checked) return checked;
  const Outcome pending = NameCommand(session, "RNFR", from, kPositiveIntermediate);
  if (!pending) return pending;
  return NameCommand(session, "RNTO", to, kPositiveCompletion);
}

Outcome MakeFolder(FileTransferSession& session, const std::string& name) {
  return NameCommand(session, "MKD", name, kPositiveCompletion);
}

Outcome RemoteFileSize(FileTransferSession& session, const std::string& name, std::uint64_t& size) {
  if (!session.server.open) return NotOpen();
  Outcome step = CheckLineField(name, "file name");
  // RFC 3659 4: the size depends on the type; in binary it is the file's.
  if (step) step = ftp::BinaryType(session.server);
  if (step) step = Command(session.server, "SIZE " + name, kPositiveCompletion, "SIZE " + name);
  if (!step) return step;
  // "213 " and the size (RFC 3659 4.2): another positive reply names no size, whatever digits
  // stand in its fifth place.
  const std::string& reply = step.serverReply;
  if (step.replyCode != 213 || reply.size() < 5 || reply[3] != ' ' ||
      !ftp::ReadCount(reply, 4, size)) {
    return Failed(OutcomeKind::BadReply, "The server's SIZE reply names no size", step.serverReply,
                  step.replyCode);
  }
  return step;
}

Outcome CloseFileTransfer(FileTransferSession& session) {
  return EndServerDialogue(session.server, "QUIT", kPositiveCompletion);
}

}  // namespace telwire
