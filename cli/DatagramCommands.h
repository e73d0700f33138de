#pragma once
// telwire broadcast PORT TEXT and telwire listen PORT: UDP datagrams to and from the limited
// broadcast address.

#include "Command.h"

namespace telwire::cli {

Command BroadcastCommand();
Command ListenCommand();

}  // namespace telwire::cli
