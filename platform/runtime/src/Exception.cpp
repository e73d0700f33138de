#include "telwire/Exception.h"

// The exception kinds are complete in their header; this unit anchors them in the library.
