// Perch ids become directory names, so they are checked before any path is
// built from them: 1 to 64 characters from [A-Za-z0-9._-], starting with a
// letter or digit. That rules out "", ".", "..", "a/b", "-x" and blanks.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

constexpr std::size_t kMaxPerchIdLength = 64;

// Why `id` cannot name a perch; empty when it can.
std::string perch_id_problem(std::string_view id);

bool is_valid_perch_id(std::string_view id);

// Throws UserError (exit 1) naming the id and the problem.
void require_valid_perch_id(std::string_view id);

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

}  // namespace vesk
