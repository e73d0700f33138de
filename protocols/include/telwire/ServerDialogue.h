#pragma once
// The face's mail and file clients name the dialogue ServerDialogue; it is CommandDialogue,
// whose header declares its steps.

#include "telwire/CommandDialogue.h"
