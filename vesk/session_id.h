// The session id that ties perches to the session that set them up. It is
// stored in JSON and compared byte for byte later, so only text that JSON
// can hold unchanged (valid UTF-8) is accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// VESK_SESSION_ID, or "" when unset. Throws UserError (exit 1) when it is not
// valid UTF-8: stored, it would come back altered and never match again.
std::string session_id_from_environment();

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence that starts `text`; 0 when `text` is
// empty or does not start with one.
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace vesk
