#include "command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "perch_id.h"
#include "user_error.h"

namespace vesk {

namespace {

bool g_stdout_was_closed = false;

// The options add_id_argument declared: other positionals, such as the STOP
// of live signoff, are no place for a stray word to be an id.
std::vector<const CLI::Option*>& id_options() {
  static std::vector<const CLI::Option*> options;
  return options;
}

std::size_t empty_id_slots(const CLI::App& sub) {
  std::size_t empty = 0;
  for (const CLI::Option* option : sub.get_options()) {
    if (option->count() == 0 &&
        std::find(id_options().begin(), id_options().end(), option) != id_options().end()) {
      ++empty;
    }
  }
  return empty;
}

}  // namespace

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      continue;
    }
    if (fd == STDOUT_FILENO) {
      g_stdout_was_closed = true;
    }
    // open() returns the lowest free descriptor: this one.
    ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

bool standard_output_was_closed() {
  return g_stdout_was_closed;
}

void add_id_argument(CLI::App& sub, IdArgument& argument, const std::string& name,
                     const std::string& description) {
  argument.option = sub.add_option(name, argument.value, description);
  id_options().push_back(argument.option);
  sub.allow_extras();
}

void check_leftover_arguments(const CLI::App& sub) {
  std::vector<std::string> words;
  for (const std::string& word : sub.remaining()) {
    if (word == "--") {
      continue;  // CLI11 keeps the separator among leftovers; the words after it still count
    }
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      throw UsageError("unknown option " + quoted_for_display(word));
    }
    words.push_back(word);
  }
  // The form is judged before the ids in it.
  std::size_t slots = empty_id_slots(sub);
  if (words.size() > slots) {
    throw UsageError("unexpected argument " + quoted_for_display(words[slots]));
  }
  if (!words.empty()) {
    require_valid_perch_id(words.front());
    // A valid id CLI11 left over all the same: not where an id belongs.
    throw UsageError("unexpected argument " + quoted_for_display(words.front()));
  }
}

const std::string& required_id(const IdArgument& argument, const char* name) {
  if (!argument.given()) {
    throw UsageError(std::string(name) + " is missing");
  }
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

void print_status(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vesk
