// Text as the tool shows, stores and encodes it: strict UTF-8, quotation in
// one-line errors, escaped list fields, and base64 for bytes that are not
// text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// which JSON text could not carry.
bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence that starts `text`; 0 when `text` is
// empty or does not start with one.
std::size_t utf8_sequence_length(std::string_view text);

// Longest quotation in an error line; longer text is cut there.
constexpr std::size_t kMaxQuotedLength = 80;

// `text` quoted for an error line, with control and non-ASCII bytes escaped so
// the line stays one line whatever the user typed. Text that would quote
// longer than kMaxQuotedLength is cut and marked: 'abc…' (100000 bytes).
std::string quoted_for_display(std::string_view text);

// `text` as one field of a tab-separated line: control bytes, backslash and
// bytes that are not UTF-8 become \xNN, so the field cannot end the line or
// forge a column. Valid non-ASCII text stays readable.
std::string escaped_for_field(std::string_view text);

// Standard base64 (RFC 4648), padded.
std::string base64(std::string_view bytes);

}  // namespace vesk
