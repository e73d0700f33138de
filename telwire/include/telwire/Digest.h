#pragma once
// Hashes and random bytes for the layers above, which do not see OpenSSL: HTTP Digest
// authentication (RFC 7616) hashes with MD5 or SHA-256 and needs an unpredictable cnonce.

#include <cstddef>
#include <string>
#include <string_view>

#include "telwire/Export.h"

namespace telwire {

/// The MD5 hash of the bytes (RFC 1321), as 32 lower-case hexadecimal digits; empty when
/// the library refuses it (a FIPS-only OpenSSL).
TELWIRE_API std::string Md5Hex(std::string_view bytes);
/// The SHA-256 hash of the bytes (FIPS 180-4), as 64 lower-case hexadecimal digits; empty when
/// it cannot be made.
TELWIRE_API std::string Sha256Hex(std::string_view bytes);
/// count bytes from the system's cryptographic random source, as 2 * count hexadecimal digits;
/// empty when the source fails.
TELWIRE_API std::string RandomHex(std::size_t count);

}  // namespace telwire
