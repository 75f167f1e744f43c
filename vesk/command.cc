#include "command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "perch_id.h"
#include "user_error.h"

namespace vesk {

namespace {

bool g_stdout_was_closed = false;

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
  sub.allow_extras();
}

void check_leftover_arguments(const CLI::App& sub) {
  for (const std::string& word : sub.remaining()) {
    if (word == "--") {
      continue;  // CLI11 keeps the separator among leftovers; the words after it still count
    }
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      throw UsageError("unknown option " + quoted_for_display(word));
    }
    require_valid_perch_id(word);
    throw UsageError("unexpected argument " + quoted_for_display(word));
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
