// The session id that ties perches to the session that set them up. It is
// stored in JSON and compared byte for byte later, so only text that JSON
// can hold unchanged (valid UTF-8) is accepted.
#pragma once

#include <string>

namespace vesk {

// VESK_SESSION_ID, or "" when unset. Throws UserError (exit 1) when it is not
// valid UTF-8: stored, it would come back altered and never match again.
std::string session_id_from_environment();

}  // namespace vesk
