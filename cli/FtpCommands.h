#pragma once
// telwire put FILE|- URL and telwire fetch URL: one file by passive FTP in binary, or a
// directory's listing, on the library's face, any port.

#include "Command.h"

namespace telwire::cli {

Command PutCommand();
Command FetchCommand();
/// ftp-rm URL, ftp-mv URL NEWNAME, ftp-mkdir URL: one change on the server (DELE, RNFR and
/// RNTO, MKD).
Command FtpRemoveCommand();
Command FtpRenameCommand();
Command FtpMakeFolderCommand();

}  // namespace telwire::cli
