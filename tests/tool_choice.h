// Which vesk a suite program tests, and the command every run of it goes
// through. Shared by the suite's programs so that they choose alike.
//
// The tool: --vesk-bin=PATH (or --vesk-bin PATH) over VESK_CLI_BIN over the
// path built into the program. A relative --vesk-bin is taken from the
// working directory; VESK_CLI_BIN must be absolute (ctest runs each test in
// a directory of its own). A relative built-in path is taken from the
// directory of the program itself, so an installed tree can be moved.
//
// The wrapper: --vesk-wrapper=COMMAND (or --vesk-wrapper COMMAND) over
// VESK_CLI_WRAPPER; empty means none. COMMAND is split into words on spaces
// and tabs, without a shell: '...' keeps everything up to the next ' as it
// is; "..." does the same but reads \" and \\ as " and \; outside quotes a
// backslash keeps the next character as it is. A first word without a slash
// is looked up in PATH. Each run becomes: WRAPPER-WORDS... TOOL ARGUMENTS...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_suite {

struct ToolChoice {
  std::string tool;                  // absolute path of the vesk under test
  std::vector<std::string> wrapper;  // words run before the tool; empty: none
  std::string source;                // how the tool was chosen, for reports
  std::string wrapper_source{};      // how the wrapper was chosen; empty: none
  std::string given{};  // the relative path --vesk-bin was given, when it was; else empty
};

// "/abs/vesk", or "/abs/vesk (given as ./vesk, from the working directory)".
std::string tool_text(const ToolChoice& choice);

// What the command line said about one flag; the last one given wins.
struct FlagValue {
  std::optional<std::string> value;
  bool bare = false;  // given with nothing after it, or with another option
};

// Takes `FLAG=VALUE` and `FLAG VALUE` out of argv. A flag followed by nothing,
// or by another option, is bare: what an unset shell variable after it leaves.
FlagValue take_flag(int& argc, char** argv, std::string_view flag);

// The program's own name, for messages.
std::string program_name(char** argv);

// "PROGRAM: TEXT" on stderr as one line, control bytes escaped.
void refuse(std::string_view program, std::string_view text);

// Takes --vesk-bin and --vesk-wrapper out of argv, falls back on VESK_CLI_BIN
// and VESK_CLI_WRAPPER, then on `built_in_path` (relative: from the program's
// own directory). On a refusal writes one line to stderr, control bytes
// escaped, and returns nothing; the caller exits 2.
std::optional<ToolChoice> choose_tool(int& argc, char** argv, std::string_view built_in_path);

// Takes the same flags out unjudged, for runs that start no tool.
void drop_tool_flags(int& argc, char** argv);

// Once every flag the suite and GoogleTest know was taken out of argv, what
// is left was mistyped: a one-line refusal for the first argument left,
// naming the flag in `known` it is closest to; nothing when none is left. A
// mistyped --vesk-bin must not quietly test the built-in tool.
std::optional<std::string> leftover_argument_refusal(int argc, char** argv,
                                                     const std::vector<std::string_view>& known);

// The built-in path as the program would use it: absolute, or empty when the
// build has none. Nothing when the program's own directory is unknown.
std::optional<std::string> resolved_built_in(std::string_view built_in_path);

// Splits a wrapper's command as described above; nothing, with `error` set,
// on an unmatched quote or a trailing backslash.
std::optional<std::vector<std::string>> split_words(std::string_view command, std::string& error);

// The program to start for a run, and the arguments that come before the
// tool's own: the wrapper's, then the tool's path; none without a wrapper.
const std::string& program_to_start(const ToolChoice& choice);
std::vector<std::string> leading_arguments(const ToolChoice& choice);

// The wrapper's words as a shell would need them typed; empty without one.
std::string wrapper_text(const ToolChoice& choice);

// Says on stderr what is tested and how, with a warning when the tool is
// missing or is not an executable file.
void announce(const ToolChoice& choice, std::string_view program_name);

}  // namespace vesk_suite
