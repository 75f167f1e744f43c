/*
 * Judges the words and ids of a parsed command line and suggests names for mistyped ones. A
 * command registers its id arguments first; once parsing has filled them, its action calls
 * check_leftover_arguments, then required_id or optional_id, so a wrong form is reported ahead of
 * a bad id. Failures leave as exceptions, and closest_name supplies the suggestion for an unknown
 * option.
 */
#include "command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "perch_id.h"
#include "text.h"
#include "user_error.h"

namespace vesk {

void add_id_argument(CommandArguments& command, IdArgument& argument, const std::string& name,
                     const std::string& description, bool required) {
  command.add_positional(name, argument.value, argument.present, description, required,
                         /*id=*/true);
}

void check_leftover_arguments(const CommandArguments& command) {
  std::vector<std::string> words;
  for (const std::string& word : command.remaining()) {
    // A bare "--" is too short for this test and counts as an ordinary word. For "--as=x" only
    // "--as" is compared with the known names.
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      std::string option = word.substr(0, word.find('='));
      std::string close = closest_name(option, command.option_names());
      throw UsageError("unknown option " + quoted_for_display(word) +
                       (close.empty() ? "" : "; did you mean \"" + close + "\"?"));
    }
    words.push_back(word);
  }
  // The form is judged before the ids in it.
  std::size_t slots = command.empty_id_slots();
  // With one empty slot and two words, words[1] is the first that fits nowhere; with no slots,
  // words[0] is.
  if (words.size() > slots) {
    throw UsageError("unexpected argument " + quoted_for_display(words[slots]));
  }
  if (!words.empty()) {
    require_valid_perch_id(words.front());
    // A valid id left over all the same: not where an id belongs.
    throw UsageError("unexpected argument " + quoted_for_display(words.front()));
  }
}

void note_terminal_input(const std::string& command) {
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) {
    std::string note = command + ": reading the message from the terminal; end it with Ctrl-D\n";
    std::fwrite(note.data(), 1, note.size(), stderr);
  }
}

const std::string& required_id(const IdArgument& argument, const char* name) {
  if (!argument.given()) {
    throw UsageError(std::string(name) + " is missing");
  }
  // The returned reference points into `argument`, which must outlive its use.
  require_valid_perch_id(argument.value);
  return argument.value;
}

std::string optional_id(const IdArgument& argument) {
  if (!argument.given()) {
    return {};
  }
  require_valid_perch_id(argument.value);
  return argument.value;
}

namespace {

// Edits (insert, remove, change, swap of neighbours) that make `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i letters of `a` into the first j of `b`.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    d[0][j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Without this case "sned" to "send" would cost two changes; here the swap costs d[1][1] + 1
      // = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string closest_name(const std::string& word, const std::vector<std::string>& names) {
  // Long words cannot be close to any name, and need not cost the table.
  constexpr std::size_t kLongestName = 64;
  if (word.empty() || word.size() > kLongestName) {
    return {};
  }
  std::string best;
  std::size_t best_distance = 3;
  std::size_t starting = 0;
  std::string started;
  for (const std::string& name : names) {
    std::size_t distance = edit_distance(word, name);
    // Starting from 3 admits at most two edits, and ties keep the earlier name. The length test
    // stops "ab" from matching "cd", where every letter changes.
    if (distance < best_distance && distance < word.size()) {
      best = name;
      best_distance = distance;
    }
    if (name.compare(0, word.size(), word) == 0) {
      ++starting;
      started = name;
    }
  }
  // "--def" is five edits from "--deferred", yet is accepted if no other name starts with it.
  if (best.empty() && starting == 1 && word.size() >= 3) {
    return started;
  }
  return best;
}

}  // namespace vesk
