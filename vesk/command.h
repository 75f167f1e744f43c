// The command table's entry type and the helpers every subcommand shares.
// Adding a command means writing its declare function and one table row in
// main.cc; dispatch, usage errors and exit codes stay in main.cc.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "arguments.h"
#include "streams.h"

namespace vesk {

// Runs a parsed command; returns its exit code or throws UserError/UsageError.
using CommandAction = std::function<int()>;

struct CommandEntry {
  const char* name;
  const char* summary;   // one line for `vesk --help`
  const char* synopsis;  // the argument form, printed by usage errors
  const char* example;
  // Declares the command's arguments on `command` and returns the action to
  // run once the whole command line has parsed.
  CommandAction (*declare)(CommandArguments& command);
};

// A positional argument that holds a perch id. Its presence is judged by the
// action, not the parser: "-x" in its place is an invalid id (exit 1), not a
// wrong form (exit 2).
struct IdArgument {
  std::string value;
  bool present = false;
  bool given() const { return present; }
};

// Declares `name` as the next positional id argument of `command`.
// `required` shows it as such in --help.
void add_id_argument(CommandArguments& command, IdArgument& argument, const std::string& name,
                     const std::string& description, bool required);

// Leftover words are judged here, after parsing. They fill the id arguments
// of `command` that were not given, so a word there ("-x") is an invalid id
// (UserError, exit 1). A "--word", or any word beyond those empty slots, is a
// wrong form (UsageError, exit 2); commands without id arguments take none.
void check_leftover_arguments(const CommandArguments& command);

// UsageError unless `argument` was given; otherwise validates it as a perch id.
const std::string& required_id(const IdArgument& argument, const char* name);

// Validates `argument` when given; empty string when not.
std::string optional_id(const IdArgument& argument);

// The one of `names` that `word` most likely misspells: within two edits
// (a swap of neighbours is one), or the only name it starts. Empty when none
// is close.
std::string closest_name(const std::string& word, const std::vector<std::string>& names);

// Says on the terminal, once, how to end a message typed there, before
// `command` reads its body from stdin; says nothing when stdin or stderr is
// not a terminal, so scripts and pipes see no change.
void note_terminal_input(const std::string& command);

}  // namespace vesk
