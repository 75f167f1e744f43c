/*
 * Checks perch ids against one set of rules. perch_id_problem words the first rule that is broken,
 * and the other two functions build on its text: an empty answer means valid, anything else goes
 * into the UserError.
 */
#include "perch_id.h"

#include "text.h"
#include "user_error.h"

namespace vesk {

namespace {

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_id_char(char c) {
  return is_letter_or_digit(c) || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string perch_id_problem(std::string_view id) {
  if (id.empty()) {
    return "it is empty";
  }
  if (id.size() > kMaxPerchIdLength) {
    return "it is longer than " + std::to_string(kMaxPerchIdLength) + " characters";
  }
  // front() needs a non-empty id, which the first check ensures. "." and "-x" use only allowed
  // characters, so only this rule stops them.
  if (!is_letter_or_digit(id.front())) {
    return "it must start with a letter or digit";
  }
  for (char c : id) {
    if (!is_id_char(c)) {
      return "only letters, digits, '.', '_' and '-' are allowed";
    }
  }
  return {};
}

bool is_valid_perch_id(std::string_view id) {
  return perch_id_problem(id).empty();
}

void require_valid_perch_id(std::string_view id) {
  std::string problem = perch_id_problem(id);
  if (!problem.empty()) {
    throw UserError("invalid perch id " + quoted_for_display(id) + ": " + problem);
  }
}

}  // namespace vesk
