#pragma once
// Moving bytes over an FTP data connection, and a file each way through a real server, for the
// tests of the FTP client over either family and over TLS.

#include <cstddef>
#include <filesystem>
#include <string>

#include "telwire/FtpSock.h"

namespace telwire::test {

/// Every byte value, with 0x1A and the line ends a text transfer would rewrite up front.
std::string BinaryContent(std::size_t size);

/// Sends every byte on the data connection, in pieces of at most 1 MiB; a fatal failure when a
/// send moves nothing.
void SendAll(SocketHandle data, const std::string& bytes);

/// Every byte the data connection brings until the peer closes it.
std::string ReceiveAll(SocketHandle data);

/// Stores the bytes as up.bin and retrieves them from down.bin (written into the server's home
/// first), each in a login of its own as "telwire" with the password "secret".
void CrossBothWays(const std::string& host, const std::filesystem::path& home,
                   const std::string& bytes);

}  // namespace telwire::test
