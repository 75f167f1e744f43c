// Text helpers of the fault run: showing bytes safely in a report or a JSON
// line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace faults {

// Ill-formed UTF-8 replaced by U+FFFD, control bytes and backslashes escaped
// C-style, cut after about `limit` bytes with the total shown.
std::string lossy_excerpt(std::string_view bytes, std::size_t limit);

// A JSON string literal for `text`, which must already be valid UTF-8.
std::string json_string(std::string_view text);

// A JSON string literal for any bytes: ill-formed UTF-8 becomes U+FFFD, and
// nothing is escaped twice, so a reader gets the bytes back where they were
// text.
std::string json_bytes(std::string_view bytes);

// "+1.503 s"
std::string offset_text(double milliseconds);

}  // namespace faults
