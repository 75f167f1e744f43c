// A list of tests known to fail, each with the failure it is known to give,
// so that a run stays green only while every listed test fails exactly so.
//
// One test a line, `#` starting a comment line:
//   NAME "FAILURE" REASON
// FAILURE is the first line of the test's failure text, with the exit-code
// lines that follow it when there are any, escaped as C escapes a string
// (\n \r \t \\ \" \xNN). REASON is free text to the end of the line. NAME
// may be given whole, as GoogleTest prints it (native_vesk.NAME).
//
// The paths that change from run to run are written as placeholders:
// $NBX_HOME for the test's state directory (its home's .nbx), $HOME for the
// home and $TMPDIR for the directory the homes are made in; a literal $ is
// \$. A failure matches a line when its text, with those paths turned into
// their placeholders, begins with the line's whole lines. There are no
// wildcards: a line pins one failure, so that it can never hide another.
//
// Inside the program a failure is held in that form, as a pattern: each
// literal $ doubled, each placeholder as its name ("$HOME").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_suite {

struct KnownFailure {
  std::string name;
  std::string failure;  // the pattern the failure must begin with, whole lines
  std::string reason;
  std::size_t line = 0;  // where it stands in its file
};

class KnownFailures {
 public:
  // Reads `path`; nothing, with `error` set ("PATH:LINE: ..."), when a line
  // is malformed, a name is listed twice or names none of `test_names`.
  static std::optional<KnownFailures> load(const std::string& path,
                                           const std::vector<std::string>& test_names,
                                           std::string& error);

  const KnownFailure* find(std::string_view name) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<KnownFailure> entries_;
};

// A path a failure may quote, and the placeholder it is written as.
struct Placeholder {
  std::string name;  // "$HOME"
  std::string path;  // "/tmp/vesk-home-7ZmtXq"
};

// The placeholders of a test whose home is `home` (absolute): $NBX_HOME,
// $HOME and $TMPDIR (the home's parent), each also as its canonical path
// where that differs (a TMPDIR reached through a symbolic link).
std::vector<Placeholder> home_placeholders(const std::string& home);

// `failure` as a pattern: each $ doubled, then each placeholder's path, where
// it stands whole (not inside a longer name), replaced by its name; the
// longest path first.
std::string with_placeholders(std::string_view failure,
                              const std::vector<Placeholder>& placeholders);

// A pattern as it is written between the double quotes of a line.
std::string escaped_pattern(std::string_view pattern);

// The part of a failure text an entry pins: its first line, and the lines
// "  exit code: N" and "   expected: M" when they follow.
std::string failure_head(std::string_view failure);

// Whether `failure` begins with the entry's lines.
bool is_expected(const KnownFailure& entry, std::string_view failure);

// The entry as a line of the file, without its line end.
std::string entry_line(const KnownFailure& entry);

// One test's outcome in this run: its failure text, or none when it passed.
struct TestOutcome {
  std::string name;
  std::optional<std::string> failure;
};

// Brings the list at `path` up to date with `outcomes`, under a lock so that
// processes running other tests may do the same at once: a failing test gets
// a line (its reason kept while the failure stays the same), a passing one
// loses its line, and lines of tests that did not run stay as they are.
// False, with `error` set, when the file cannot be read or written.
bool update_list(const std::string& path, const std::vector<TestOutcome>& outcomes,
                 std::string& error);

}  // namespace vesk_suite
