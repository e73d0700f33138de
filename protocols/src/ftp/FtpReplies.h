#pragma once
// What the FTP client reads out of a server's replies, once for both of its faces: the data
// port of a passive reply (227, 229), the byte count a reply to RETR announces, and decimal
// counts (SIZE, MLSD facts). The public readers (PassivePort, ExtendedPassivePort,
// TakeLastNumber, FtpAnnouncedSize, AnnouncedByteCount) are declared in FtpSock.h and
// FileTransfer.h and defined with these.

#include <cstdint>
#include <string>

namespace telwire::ftp {

/// The decimal number at the position, up to the first byte that is not a digit; false when
/// none stands there or it passes 64 bits.
bool ReadCount(const std::string& text, std::size_t at, std::uint64_t& count);

}  // namespace telwire::ftp
