// Text helpers shared by the suite's programs: escaping bytes for one-line
// messages and transcripts, and reading such escapes back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk_suite {

// Length of the well-formed UTF-8 sequence at `position`, or of its longest
// ill-formed prefix as a negative number, so that each maximal ill-formed
// subpart becomes one replacement character.
int utf8_sequence_length(std::string_view bytes, std::size_t position);

enum class InvalidBytes { Replaced, Escaped };

// Control bytes and backslashes escaped C-style, so nothing hides in a
// terminal; ill-formed UTF-8 replaced by U+FFFD or shown byte by byte.
std::string escaped(std::string_view bytes, InvalidBytes invalid, bool escape_quotes);

// The bytes `escaped(..., InvalidBytes::Escaped, true)` stands for: \n \r \t
// \\ \" and \xNN are read back; nothing when another backslash escape occurs.
std::optional<std::string> unescaped(std::string_view text);

// An argument as a POSIX shell would need it typed.
std::string shell_quoted(std::string_view argument);

bool has_control_byte(std::string_view text);

}  // namespace vesk_suite
