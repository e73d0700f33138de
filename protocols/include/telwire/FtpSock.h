#pragma once
// FTP passive transfer on port 21 through the client's own command-reply dialogue.

#include <cstdint>
#include <string>

#include "telwire/telwire.h"

namespace telwire {

/// Connects, reads the greeting, sends USER and PASS. The control socket; -1 no connection;
/// -2 greeting not code 2; -3 user (needs code 3) or password (needs code 2) refused.
SocketHandle FtpConnect(const std::string& host, const std::string& user,
                        const std::string& password);
/// QUIT (its reply is not judged), then the control connection is closed.
void FtpQuit();
/// Opens a passive data connection for storing the named file; the data socket, or -1.
/// Raises EConvertError when the passive reply holds a number that is not an integer.
SocketHandle FtpStartStore(const std::string& name);
/// The same for retrieving the named file.
SocketHandle FtpStartRetrieve(const std::string& name);
/// Closes the data connection and reads the completion reply; true on code 2.
bool FtpFinishTransfer(SocketHandle data);
/// The last reply line of the FTP dialogue.
std::string FtpLastReply();
/// Cuts the number behind the last comma (at most three characters, converted) off the text.
std::int32_t TakeLastNumber(std::string& text);

}  // namespace telwire
