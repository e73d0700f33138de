#pragma once
// The header fields that every composed message begins with.

#include <string>

#include "telwire/MailSubmission.h"
#include "telwire/Outcome.h"

namespace telwire {

/// Appends From, To, Subject (folded, with encoded words where needed), Date (now) and a
/// Message-ID of its own, each line ended by CR LF. BadInput as ComposeMessage
/// says.
Outcome WriteHeaderFields(const MessageFields& fields, std::string& header);

}  // namespace telwire
