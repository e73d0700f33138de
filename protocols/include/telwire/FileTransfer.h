#pragma once
// File transfer for programs: a logged-in FTP session on any server address, files retrieved
// to a sink and stored from a source byte for byte over passive data connections, listings,
// sizes and resumed retrievals, every step a typed outcome.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telwire/CommandDialogue.h"
#include "telwire/Export.h"
#include "telwire/Outcome.h"
#include "telwire/Tls.h"

namespace telwire {

/// One FTP session: its control connection and what the server said it offers (FEAT).
struct TELWIRE_API FileTransferSession {
  CommandDialogue server{ReplyRule::Ftp};
  /// The lines of the FEAT reply, once a step needed them.
  std::vector<std::string> features;
  bool featuresAsked = false;
  /// Active mode: each data connection is made by the server to a port the client listens on
  /// at the control connection's own address (PORT, EPRT for IPv6 or where PORT is refused,
  /// RFC 2428 2), and taken only from the control connection's server, within the connect
  /// limit. Passive mode (PASV, EPSV) when false.
  bool active = false;
  /// RetrieveFile and StoreFile in ASCII (TYPE A, RFC 959 3.1.1.1) instead of binary: on the
  /// wire each line ends in CR LF, here in LF, both ways. Such a retrieval is judged by no
  /// count (SIZE is not asked) and cannot be resumed (BadInput for an offset).
  bool ascii = false;
};

/// Connects, reads the greeting and logs in: AUTH TLS first for an upgrade (RFC 4217 4), TLS
/// from the first byte for implicit security; USER, then PASS unless USER was enough (code 2);
/// over TLS then "PBSZ 0" and "PROT P", so that every data connection is protected too,
/// resuming the control connection's TLS session. BadInput, before anything is sent, for a
/// line break in the user name or password.
TELWIRE_API Outcome OpenFileTransfer(FileTransferSession& session, const ServerAddress& address,
                                     const std::string& user, const std::string& password,
                                     const TlsOptions& tls = {});
/// Retrieves the file in binary (TYPE I), every byte to the sink as it arrives. With an offset,
/// from that byte on (REST, RFC 3659 5): RefusedByServer when the server does not resume.
/// SIZE comes first: the file is whole only when its data connection ended in order (or the
/// server kept it open after every expected byte), the completion reply is positive and as
/// many bytes arrived as SIZE gave less the offset, or, from a server that does not serve
/// SIZE, as the reply to RETR announced ("(N bytes)", where it says so): fewer fail as
/// BrokeOff and more as TooMuch, whatever the completion reply says. An announced count may be
/// the whole file's or the rest's, so then only fewer than the whole less the offset, or more
/// than the whole, fail. An offset at the end of the file is Ok with nothing retrieved; one
/// past it is BadInput before RETR (the part kept locally is longer than the file). A refusal
/// of RETR, before or after its preliminary reply, ends the retrieval at once with its reply.
TELWIRE_API Outcome RetrieveFile(FileTransferSession& session, const std::string& name,
                                 const ByteSink& sink, std::uint64_t offset = 0);
/// Stores the file in binary from the source until it ends (its length need not be known).
/// A source that fails aborts the transfer (ABOR) and gives LocalFile, whose message says
/// whether the server ended the transfer as broken or, reading ABOR only afterwards, kept the
/// bytes it got as the whole file; serverReply is the transfer's reply (426 when aborted).
TELWIRE_API Outcome StoreFile(FileTransferSession& session, const std::string& name,
                              const ByteSource& source);

/// How a directory listing came.
enum class ListingForm : std::uint8_t {
  Mlsd,  ///< one fact line per entry (RFC 3659 7)
  List,  ///< the server's own form, as its LIST command gives it
};
/// Lists the directory (the current one for an empty path) to the sink, the bytes as sent:
/// by MLSD when FEAT offers MLST, else by LIST; form says which. For LIST a named directory is
/// entered first (PWD, CWD, then CWD back), so that a missing one is RefusedByServer rather
/// than an empty listing.
TELWIRE_API Outcome ListDirectory(FileTransferSession& session, const std::string& path,
                                  const ByteSink& sink, ListingForm& form);
/// Lists the names alone (NLST, RFC 959 4.1.3), one a line as the server sends them; a named
/// folder is entered first, as for LIST.
TELWIRE_API Outcome ListNames(FileTransferSession& session, const std::string& path,
                              const ByteSink& sink);

/// One entry of an MLSD listing (RFC 3659 7.2), read from its facts.
struct TELWIRE_API ListingEntry {
  std::string type;        ///< "file", "dir", "cdir", "pdir", "os.unix=slink"..., lower case
  bool sized = false;      ///< whether the entry gave its size
  std::uint64_t size = 0;  ///< the size fact, when sized
  std::string modified;    ///< the modify fact as given (YYYYMMDDHHMMSS[.sss], UTC); or empty
  std::string name;        ///< everything after the first space, as sent
};
/// Reads one MLSD line (its CR LF, or a lone LF, already cut or not): false when it holds no
/// space before a name, an empty name, or a fact without "=".
TELWIRE_API bool ParseListingLine(std::string_view line, ListingEntry& entry);

/// True when a name of a listing names one thing inside the folder listed: not empty, not "."
/// or "..", without "/", "\\" or a control byte. Any other would lead a walk of a tree out of
/// the folder it copies into ("../x", "/etc/x", "a/../../x").
TELWIRE_API bool IsPlainEntryName(std::string_view name);
/// The folder's entries by MLSD (RFC 3659 7), the folder itself and its parent (cdir, pdir)
/// left out. RefusedByServer, with no reply, when the server offers no MLSD; BadReply for a
/// line that cannot be read or a name that is not plain (IsPlainEntryName), before any entry
/// is given; TooMuch past most entries or a line of 64 KiB.
TELWIRE_API Outcome ListEntries(FileTransferSession& session, const std::string& path,
                                std::vector<ListingEntry>& entries, std::size_t most = 100000);

/// DELE (RFC 959 4.1.3): the file removed.
TELWIRE_API Outcome RemoveFile(FileTransferSession& session, const std::string& name);
/// RNFR, then RNTO (RFC 959 4.1.3): the file or folder renamed (or moved).
TELWIRE_API Outcome RenameFile(FileTransferSession& session, const std::string& from,
                               const std::string& to);
/// MKD (RFC 959 4.1.3): the folder made.
TELWIRE_API Outcome MakeFolder(FileTransferSession& session, const std::string& name);

/// The file's size in binary (TYPE I, then SIZE, RFC 3659 4). A passive reply that names no
/// port, or a SIZE reply no size, is a BadReply.
TELWIRE_API Outcome RemoteFileSize(FileTransferSession& session, const std::string& name,
                                   std::uint64_t& size);
/// QUIT, judged, and the control connection closed. Ok at once when it is not open.
TELWIRE_API Outcome CloseFileTransfer(FileTransferSession& session);

/// The byte count a reply to RETR announces, "(N bytes)"; false when it names none.
TELWIRE_API bool AnnouncedByteCount(const std::string& reply, std::uint64_t& count);

}  // namespace telwire
