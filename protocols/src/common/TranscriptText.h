#pragma once
// What the transcript's protocol files share: the form of a transcript line and the words
// every protocol's explanations use.

#include <cstdint>
#include <string>

#include "telwire/AsciiText.h"

namespace telwire::transcript {

inline constexpr const char* kMask = "****";

/// The command word of a line: up to its first blank, in upper case.
std::string Verb(const std::string& line);
bool StartsWith(const std::string& text, const std::string& prefix);
/// A transcript line: the prefix, the bytes made visible, and the explanation after "  # ".
std::string Format(const char* prefix, const std::string& wire, const std::string& explanation);
/// "127.0.0.1:21", "[::1]:21" (RFC 3986 3.2.2).
std::string Endpoint(const std::string& address, std::int64_t port);
/// The first character of a reply line, "?" for an empty one.
char Code(const std::string& line);
/// What any reply of a numbered protocol says by its first digit.
std::string ByCode(const std::string& line, const std::string& rfc);

}  // namespace telwire::transcript
