/*
 * Settles which executable a test program runs and which words go in front of it. `choose_tool`
 * strips both flags from argv, picks a path, makes it absolute and checks it, then splits the
 * wrapper command and finds its program. The resulting ToolChoice is what the launch helpers and
 * the report texts read. A refusal is printed where it is found and passed up as an empty
 * optional, so `choose_tool` adds no second message. Leftover arguments can be judged only after
 * the flags have been taken out.
 */
#include "tool_choice.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <system_error>

#include "suite_text.h"

namespace vesk_suite {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToolFlag = "--vesk-bin";
constexpr std::string_view kWrapperFlag = "--vesk-wrapper";
constexpr const char* kToolVariable = "VESK_CLI_BIN";
constexpr const char* kWrapperVariable = "VESK_CLI_WRAPPER";

}  // namespace

// Compacts argv in place: `kept` is the next slot to fill and starts at 1 because argv[0] stays.
// Expects argc of at least 1 and a writable slot at argv[argc] for the terminator. Each match
// overwrites `found`, so `--x=/a --x` ends up bare, with the earlier value gone.
FlagValue take_flag(int& argc, char** argv, std::string_view flag) {
  FlagValue found;
  const std::string with_equals = std::string(flag) + "=";
  int kept = 1;
  for (int at = 1; at < argc; ++at) {
    const std::string_view argument = argv[at];
    if (argument.starts_with(with_equals)) {
      found = {std::string(argument.substr(with_equals.size())), false};
    } else if (argument == flag) {
      // A value that starts with a dash can be given only in the `=` form; here it counts as the
      // next option and is left for the next round. An empty word does count as a value.
      if (at + 1 < argc && !std::string_view(argv[at + 1]).starts_with("-")) {
        found = {std::string(argv[++at]), false};
      } else {
        found = {std::nullopt, true};
      }
    } else {
      argv[kept++] = argv[at];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

std::string program_name(char** argv) {
  const std::string name = argv[0] != nullptr ? fs::path(argv[0]).filename().string() : "";
  return name.empty() ? "native_vesk" : name;
}

void refuse(std::string_view program, std::string_view text) {
  // Quoted parts come escaped already; whatever else holds a control byte
  // (a file's name in a system message, say) is escaped here.
  std::string line;
  // Goes byte by byte so that the backslashes of parts already escaped are not doubled, and so
  // that the bytes of a multibyte character, ill-formed on their own, pass through unchanged.
  for (char c : text) {
    line += has_control_byte(std::string_view(&c, 1))
                ? escaped(std::string_view(&c, 1), InvalidBytes::Escaped, false)
                : std::string(1, c);
  }
  std::fprintf(stderr, "%s: %s\n", escaped(program, InvalidBytes::Escaped, false).c_str(),
               line.c_str());
}

namespace {

std::string shown(std::string_view text) {
  return "\"" + escaped(text, InvalidBytes::Escaped, true) + "\"";
}

// The tool's path goes unescaped into the home's settings.json.
bool fits_settings(const std::string& path) {
  return path.find('"') == std::string::npos && !has_control_byte(path);
}

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  // The error_code overload turns a failed lookup into false instead of an exception, and a
  // directory is turned away although it may carry the execute bit.
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The wrapper's first word as an absolute path, searched in PATH as a shell
// would when it holds no slash.
std::optional<std::string> locate_program(const std::string& word) {
  if (word.find('/') != std::string::npos) {
    std::error_code error;
    const fs::path path = fs::absolute(word, error);
    return !error && is_executable_file(path) ? std::optional(path.string()) : std::nullopt;
  }
  const char* search = std::getenv("PATH");
  // A PATH that is set but empty does not get the default: it yields one empty entry, which is
  // read below as the working directory.
  std::string_view directories = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    const fs::path candidate = fs::path(directory.empty() ? "." : directory) / word;
    if (is_executable_file(candidate)) {
      std::error_code error;
      const fs::path absolute = fs::absolute(candidate, error);
      return error ? std::nullopt : std::optional(absolute.string());
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    directories.remove_prefix(colon + 1);
  }
}

// Tries flag, variable and built-in path in that order and records in `source` which one decided.
// An empty variable counts as unset, while an empty flag value is refused, so that it cannot fall
// through to another tool. A relative flag path is returned as typed; `choose_tool` makes it
// absolute.
std::optional<std::string> choose_path(const FlagValue& flag, std::string_view built_in_path,
                                       std::string_view program, std::string& source) {
  if (flag.bare) {
    refuse(program, std::string(kToolFlag) + " needs a path after it: " + std::string(kToolFlag) +
                        "=PATH or " + std::string(kToolFlag) + " PATH");
    return std::nullopt;
  }
  if (flag.value) {
    source = "from " + std::string(kToolFlag);
    if (flag.value->empty()) {
      refuse(program, std::string(kToolFlag) + " was given an empty path: name the tool's " +
                          "absolute path, or leave the flag out for the default");
      return std::nullopt;
    }
    return flag.value;
  }
  if (const char* variable = std::getenv(kToolVariable); variable != nullptr && *variable != '\0') {
    source = std::string("from ") + kToolVariable;
    return std::string(variable);
  }
  source = "built in";
  const std::optional<std::string> built_in = resolved_built_in(built_in_path);
  if (!built_in) {
    refuse(program, "cannot find this program's own directory, where the built-in tool " +
                        shown(built_in_path) + " lies: name the tool with " +
                        std::string(kToolFlag) + "=PATH or " + kToolVariable);
    return std::nullopt;
  }
  if (built_in->empty()) {
    refuse(program, "this build has no tool of its own: name one with " + std::string(kToolFlag) +
                        "=PATH or " + kToolVariable);
    return std::nullopt;
  }
  if (!fs::path(built_in_path).is_absolute()) {
    source = "built in, beside this program";
  }
  return built_in;
}

std::optional<std::vector<std::string>> choose_wrapper(const FlagValue& flag,
                                                       std::string_view program,
                                                       std::string& source) {
  if (flag.bare) {
    refuse(program, std::string(kWrapperFlag) + " needs a command after it: " +
                        std::string(kWrapperFlag) + "=COMMAND (empty for none)");
    return std::nullopt;
  }
  std::string command;
  // An empty flag value is kept, so `--vesk-wrapper=` switches off a wrapper set in the variable.
  if (flag.value) {
    command = *flag.value;
    source = "from " + std::string(kWrapperFlag);
  } else if (const char* variable = std::getenv(kWrapperVariable); variable != nullptr) {
    command = variable;
    source = std::string("from ") + kWrapperVariable;
  }
  std::string error;
  std::optional<std::vector<std::string>> words = split_words(command, error);
  if (!words) {
    // `error` is worded as the rest of this sentence: for `a 'b` it reads "has an unmatched ' at
    // byte 3".
    refuse(program, "the wrapper (" + source + ") " + error + ": " + shown(command));
    return std::nullopt;
  }
  if (words->empty()) {
    source.clear();
    return words;
  }
  const std::optional<std::string> located = locate_program(words->front());
  if (!located) {
    refuse(program, "the wrapper's program " + shown(words->front()) + " (" + source + ") " +
                        (words->front().find('/') == std::string::npos
                             ? "is not an executable file in any directory of PATH"
                             : "is not an executable file"));
    return std::nullopt;
  }
  // As an absolute path it still names the same file when a run starts in another directory.
  words->front() = *located;
  return words;
}

}  // namespace

std::optional<std::string> resolved_built_in(std::string_view built_in_path) {
  if (built_in_path.empty() || fs::path(built_in_path).is_absolute()) {
    return std::string(built_in_path);
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || !self.is_absolute()) {
    return std::nullopt;
  }
  // Normalising works on the text alone and does not ask whether the file exists: a program in
  // /opt/t/tests with `../bin/vesk` gives /opt/t/bin/vesk.
  return (self.parent_path() / built_in_path).lexically_normal().string();
}

// Makes one pass over the bytes. An engaged `word` means a word is open, so quoted and bare pieces
// that touch join into one: `'it''s'` gives `its`.
std::optional<std::vector<std::string>> split_words(std::string_view command, std::string& error) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // none between words
  for (std::size_t at = 0; at < command.size(); ++at) {
    const char c = command[at];
    if (c == ' ' || c == '\t') {
      if (word) {
        words.push_back(std::move(*word));
        // Moving the string out leaves the optional engaged, so without the reset the next blank
        // would push another word.
        word.reset();
      }
      continue;
    }
    if (!word) {
      // Opened before the quote is looked at, so that `""` makes an empty word.
      word.emplace();
    }
    if (c == '\\') {
      if (++at == command.size()) {
        error = "ends in a lone backslash";
        return std::nullopt;
      }
      *word += command[at];
    } else if (c == '\'' || c == '"') {
      const std::size_t open = at;
      for (++at; at < command.size() && command[at] != c; ++at) {
        // Within double quotes a backslash is dropped only before `"` or another backslash; `"\n"`
        // keeps both characters.
        if (c == '"' && command[at] == '\\' && at + 1 < command.size() &&
            (command[at + 1] == '"' || command[at + 1] == '\\')) {
          ++at;
        }
        *word += command[at];
      }
      if (at == command.size()) {
        error = std::string("has an unmatched ") + c + " at byte " + std::to_string(open + 1);
        return std::nullopt;
      }
    } else {
      *word += c;
    }
  }
  if (word) {
    words.push_back(std::move(*word));
  }
  return words;
}

// Both flags are taken out before either is judged, so argv is free of them even after a refusal.
std::optional<ToolChoice> choose_tool(int& argc, char** argv, std::string_view built_in_path) {
  const std::string program = program_name(argv);
  const FlagValue tool_flag = take_flag(argc, argv, kToolFlag);
  const FlagValue wrapper_flag = take_flag(argc, argv, kWrapperFlag);
  ToolChoice choice;
  std::optional<std::string> tool = choose_path(tool_flag, built_in_path, program, choice.source);
  if (!tool) {
    return std::nullopt;
  }
  // Only the flag's path is resolved against the working directory. A relative path from the
  // variable skips this step and is refused by the check below.
  if (tool_flag.value && !fs::path(*tool).is_absolute()) {
    std::error_code error;
    const fs::path absolute = fs::absolute(*tool, error);
    if (error) {
      refuse(program, "cannot take the tool's path " + shown(*tool) +
                          " from the working directory: " + error.message());
      return std::nullopt;
    }
    // `given` takes the old text before `tool` is overwritten: in /work, `./vesk` is kept as typed
    // while the tool becomes /work/vesk.
    choice.given = std::move(*tool);
    tool = absolute.lexically_normal().string();
  }
  if (!fs::path(*tool).is_absolute() || !fits_settings(*tool)) {
    refuse(program,
           "the tool's path (" + choice.source +
               ") must be absolute and hold no double quote or control byte: " + shown(*tool));
    return std::nullopt;
  }
  choice.tool = std::move(*tool);
  std::optional<std::vector<std::string>> wrapper =
      choose_wrapper(wrapper_flag, program, choice.wrapper_source);
  if (!wrapper) {
    return std::nullopt;
  }
  choice.wrapper = std::move(*wrapper);
  return choice;
}

void drop_tool_flags(int& argc, char** argv) {
  take_flag(argc, argv, kToolFlag);
  take_flag(argc, argv, kWrapperFlag);
}

const std::string& program_to_start(const ToolChoice& choice) {
  return choice.wrapper.empty() ? choice.tool : choice.wrapper.front();
}

std::vector<std::string> leading_arguments(const ToolChoice& choice) {
  if (choice.wrapper.empty()) {
    return {};
  }
  // The first word is left out because `program_to_start` returns it; the tool's path goes last so
  // that the tool's own arguments can follow it.
  std::vector<std::string> arguments(choice.wrapper.begin() + 1, choice.wrapper.end());
  arguments.push_back(choice.tool);
  return arguments;
}

std::string wrapper_text(const ToolChoice& choice) {
  std::string text;
  for (const std::string& word : choice.wrapper) {
    text += (text.empty() ? "" : " ") + shell_quoted(word);
  }
  return text;
}

std::string tool_text(const ToolChoice& choice) {
  // `given` is escaped because `choose_tool` checks only the resolved path: a directory name with
  // a newline, followed by `/../vesk`, disappears in normalising but is still present here.
  return choice.given.empty()
             ? choice.tool
             : choice.tool + " (given as " + escaped(choice.given, InvalidBytes::Escaped, false) +
                   ", from the working directory)";
}

void announce(const ToolChoice& choice, std::string_view program_name) {
  const std::string program(program_name);
  std::fprintf(
      stderr, "%s: testing the vesk at %s (%s)\n", program.c_str(), choice.tool.c_str(),
      (choice.source + (choice.given.empty()
                            ? std::string()
                            : ", given as " + escaped(choice.given, InvalidBytes::Escaped, false) +
                                  " and taken from the working directory"))
          .c_str());
  if (!choice.wrapper.empty()) {
    std::fprintf(stderr, "%s: every run of it goes through the wrapper %s (%s)\n", program.c_str(),
                 escaped(wrapper_text(choice), InvalidBytes::Escaped, false).c_str(),
                 choice.wrapper_source.c_str());
  }
  std::error_code error;
  // These are warnings only, and the run goes on. `exists` gives false on an error too, so a path
  // that cannot be examined is reported as missing.
  if (!fs::exists(choice.tool, error)) {
    std::fprintf(stderr, "%s: warning: %s does not exist; every test will fail\n", program.c_str(),
                 choice.tool.c_str());
  } else if (!is_executable_file(choice.tool)) {
    std::fprintf(stderr, "%s: warning: %s is not an executable file; every run of it will fail\n",
                 program.c_str(), choice.tool.c_str());
  }
}

namespace {

// Levenshtein distance kept in a single row: after round i, row[j] is the cost of turning the
// first i bytes of `a` into the first j bytes of `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Keeps the previous round's value before it is overwritten, as it is the diagonal neighbour
      // of the next column.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known flag nearest to `word` (its name, before any '='), when one is
// near enough to be what was meant.
std::string_view nearest_flag(std::string_view word, const std::vector<std::string_view>& known) {
  constexpr std::size_t kLongestWorthComparing = 64;
  const std::string_view name = word.substr(0, word.find('='));
  if (name.size() > kLongestWorthComparing) {
    return {};
  }
  std::string_view best;
  // With the strict comparison below, at most three edits are accepted, and on a tie the flag that
  // comes first in `known` stays.
  std::size_t best_distance = 4;
  for (std::string_view flag : known) {
    const std::size_t distance = edit_distance(name, flag);
    if (distance < best_distance) {
      best = flag;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> leftover_argument_refusal(int argc, char** argv,
                                                     const std::vector<std::string_view>& known) {
  if (argc < 2) {
    return std::nullopt;
  }
  const std::string_view word = argv[1];
  // The cut at 200 bytes bounds the message; a character split by it comes out as \xNN.
  const std::string shown = escaped(word.substr(0, 200), InvalidBytes::Escaped, false);
  if (word.empty() || word[0] != '-') {
    return "unexpected argument '" + shown + "' (see --help)";
  }
  // `--vesk-bi=/x` is compared as `--vesk-bi`, one insertion away from `--vesk-bin`.
  const std::string_view nearest = nearest_flag(word, known);
  return "unknown option '" + shown + "'" +
         (nearest.empty() ? std::string() : "; did you mean " + std::string(nearest) + "?") +
         " (see --help)";
}

}  // namespace vesk_suite
