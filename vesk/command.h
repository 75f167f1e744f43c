// The command table's entry type and the helpers every subcommand shares.
// Adding a command means writing its declare function and one table row in
// main.cc; parsing, help, usage errors and exit codes stay in main.cc.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "streams.h"

namespace vesk {

// Runs a parsed command; returns its exit code or throws UserError/UsageError.
using CommandAction = std::function<int()>;

struct CommandEntry {
  const char* name;
  const char* summary;   // one line for `vesk --help`
  const char* synopsis;  // the argument form, printed by usage errors
  const char* example;
  // Declares the subcommand's arguments on `sub` and returns the action to run
  // once the whole command line has parsed.
  CommandAction (*declare)(CLI::App& sub);
};

// A positional argument that holds a perch id. Not required at the CLI11
// level: "-x" would otherwise end as a parser error (exit 2) although it is
// an invalid id (exit 1); the action checks presence itself.
struct IdArgument {
  std::string value;
  CLI::Option* option = nullptr;
  bool given() const { return option != nullptr && option->count() > 0; }
};

// Declares `name` as the next positional id argument of `sub`. Also lets
// `sub` keep unknown arguments so that check_leftover_arguments sees them.
void add_id_argument(CLI::App& sub, IdArgument& argument, const std::string& name,
                     const std::string& description);

// Leftover words are judged here, after parsing. They fill the id arguments
// of `sub` that were not given, so a word there ("-x") is an invalid id
// (UserError, exit 1). A "--word", or any word beyond those empty slots, is a
// wrong form (UsageError, exit 2); commands without id arguments take none.
void check_leftover_arguments(const CLI::App& sub);

// UsageError unless `argument` was given; otherwise validates it as a perch id.
const std::string& required_id(const IdArgument& argument, const char* name);

// Validates `argument` when given; empty string when not.
std::string optional_id(const IdArgument& argument);

// The one of `names` that `word` most likely misspells: within two edits
// (a swap of neighbours is one), or the only name it starts. Empty when none
// is close.
std::string closest_name(const std::string& word, const std::vector<std::string>& names);

}  // namespace vesk
