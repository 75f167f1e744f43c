#include "perch_id.h"

#include <cstdio>

#include "session_id.h"
#include "user_error.h"

namespace vesk {

namespace {

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_id_char(char c) {
  return is_letter_or_digit(c) || c == '.' || c == '_' || c == '-';
}

std::string hex_escape(unsigned char c) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
  return escaped;
}

}  // namespace

std::string perch_id_problem(std::string_view id) {
  if (id.empty()) {
    return "it is empty";
  }
  if (id.size() > kMaxPerchIdLength) {
    return "it is longer than " + std::to_string(kMaxPerchIdLength) + " characters";
  }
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

std::string quoted_for_display(std::string_view text) {
  std::string quoted;
  for (unsigned char c : text) {
    std::string shown =
        c < 0x20 || c >= 0x7f || c == '\\' || c == '\'' ? hex_escape(c) : std::string(1, c);
    if (quoted.size() + shown.size() > kMaxQuotedLength) {
      return "'" + quoted + "\u2026' (" + std::to_string(text.size()) + " bytes)";
    }
    quoted += shown;
  }
  return "'" + quoted + "'";
}

std::string escaped_for_field(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t length = utf8_sequence_length(text);
    if (length == 0 || c < 0x20 || c == 0x7f || c == '\\') {
      out += hex_escape(c);
      length = 1;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace vesk
