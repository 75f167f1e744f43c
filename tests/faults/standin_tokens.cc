/*
 * Edits a delivery's error text one line at a time, judging each line by how it starts. Both
 * public functions hand their own rule to each_line, which joins the results; lines the rule does
 * not match pass through unchanged.
 */
#include "faults/standin_tokens.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace standin {
namespace {

// A prefix alone is not enough: both callers also check what follows the word.
constexpr std::string_view kWords[] = {"SENT", "REPLIED"};

// `text` line by line, each line (with its line feed) replaced by `rewrite`.
std::string each_line(const std::string& text,
                      const std::function<std::string(std::string_view)>& rewrite) {
  std::string result;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // A last line without a line feed is passed on as it is. The length is at least 1, so the loop
    // ends.
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    result += rewrite(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return result;
}

}  // namespace

std::string without_acknowledgements(const std::string& error_text) {
  return each_line(error_text, [](std::string_view line) {
    for (std::string_view word : kWords) {
      // The clamp matters because substr throws when a line is shorter than the word, and this
      // runs before the prefix is checked.
      const std::string_view after = line.substr(std::min(line.size(), word.size()));
      if (line.starts_with(word) && (after.starts_with(":") || after.starts_with("_UNSYNCED:"))) {
        return std::string();
      }
    }
    return std::string(line);
  });
}

std::string acknowledgements_unsynced(const std::string& error_text) {
  return each_line(error_text, [](std::string_view line) {
    for (std::string_view word : kWords) {
      if (line.starts_with(word) && line.substr(word.size()).starts_with(":")) {
        return std::string(word) + "_UNSYNCED" + std::string(line.substr(word.size()));
      }
    }
    return std::string(line);
  });
}

}  // namespace standin
