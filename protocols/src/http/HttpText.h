#pragma once
// Small readings of HTTP text shared by the proxy and authentication units. Not installed.

#include <string>
#include <string_view>

#include "telwire/AsciiText.h"

namespace telwire {

/// The text without spaces and tabs around it (RFC 9110 5.6.3).
std::string_view WithoutSpaces(std::string_view text);
/// A header line's name and its value without the whitespace around it; false without a colon.
bool FieldParts(std::string_view line, std::string_view& name, std::string_view& value);
/// "Basic " and the base64 of "user:password" (RFC 7617 2), for Authorization and
/// Proxy-Authorization alike; the pair is wiped once encoded.
std::string BasicCredentials(const std::string& user, const std::string& password);

}  // namespace telwire
