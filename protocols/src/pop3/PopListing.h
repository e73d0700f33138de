#pragma once
// The listings of a POP3 server (RFC 1939 7, RFC 2449 5): the lines of a multi-line response up
// to ".", each within the caps, and the LIST and UIDL lines read from them.

#include <functional>
#include <string>
#include <string_view>

#include "telwire/CommandDialogue.h"
#include "telwire/MailboxReading.h"
#include "telwire/Outcome.h"

namespace telwire::pop3 {

/// How a listing ended.
enum class ListingEnd : std::uint8_t { Whole, Cut, TooManyLines, TooManyBytes };

/// The lines of a multi-line response up to ".", unstuffed, each to the handler, within the
/// caps. Cut when the input ended first or a line passed the dialogue's cap.
ListingEnd ReadListing(CommandDialogue& server, const ListingLimits& limits,
                       const std::function<void(const std::string&)>& handle);
/// The listing's outcome: Ok, BadReply for a line that is not of the listing's form, or the
/// way it ended. A listing that did not end in order ends the session: the rest of it is still
/// on the way.
Outcome ListingOutcome(CommandDialogue& server, const ListingLimits& limits, ListingEnd end,
                       bool wellFormed, const char* what);

/// A line of LIST: "n size"; false when it is not so.
bool ReadSizeLine(const std::string& line, MessageSize& message);
/// A line of UIDL: "n unique-id", the id 1 to 70 characters from 0x21 to 0x7E; false when it is
/// not so.
bool ReadIdLine(const std::string& line, MessageId& message);
/// Whether a CAPA line (or any of several) lists the SASL mechanism (RFC 2449 6.3); either case
/// matches.
bool OffersSasl(const std::vector<std::string>& capabilities, std::string_view mechanism);

}  // namespace telwire::pop3
