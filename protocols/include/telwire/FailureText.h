#pragma once
// What a failed connection says to the user, with the time limits in force: the texts of the
// window's clients' last reply, of the face's outcomes and of the transcript.

#include <chrono>
#include <string>

#include "telwire/Export.h"
#include "telwire/telwire.h"

namespace telwire {

/// What the last reply says of a connection that failed that way, with the limits in force:
/// "The server did not answer within 30 s", "The server sent less than 1 KiB in 30 s",
/// "The connection broke off".
TELWIRE_API std::string ConnectionFailureText(ConnectionFailure failure);
/// ConnectionFailureText with the given wait limit: the one the reply had.
TELWIRE_API std::string ConnectionFailureText(ConnectionFailure failure,
                                              std::chrono::milliseconds wait);
/// What a connection whose sends stalled says, with the limits in force: "The server took no
/// data for 30 s", "The server took less than 1 KiB in 30 s"; empty for one that did not.
TELWIRE_API std::string SendStallText(SocketHandle socket);

}  // namespace telwire
