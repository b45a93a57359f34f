// GetNewTraceID: a new random (version 4) UUID in its 36-character lower-case text form, used as
// trace ids of commands and messages.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

namespace sv {

std::string GetNewTraceID();

}  // namespace sv
