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

}  // namespace vesk
