/*
 * Reads a text list of tests known to fail, compares failures with it and rewrites it from test
 * outcomes. In memory a failure is a pattern: a literal dollar is doubled, and a single one begins
 * a placeholder such as $HOME. Parsing a line yields that form, with_placeholders turns a test's
 * raw output into it, and escaped_pattern writes it back as quoted text. A failure therefore has
 * to pass through with_placeholders before is_expected or update_list sees it. Updating rereads
 * the file under a lock instead of using a loaded list, so lines changed since loading are kept.
 */
#include "known_failures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "suite_text.h"

namespace vesk_suite {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kNewReason = "(give the reason)";
constexpr std::string_view kSuitePrefix = "native_vesk.";
constexpr std::string_view kHeader =
    "# Tests of native_vesk known to fail, one a line: NAME \"FAILURE\" REASON\n"
    "# FAILURE is the first line the test fails with (and the exit-code lines after it),\n"
    "# escaped as in C; $NBX_HOME, $HOME and $TMPDIR stand for the test's paths, \\$ for a $.\n"
    "# A listed test that passes or fails otherwise fails the run.\n";
// Longest first, so that $HOME is not taken for the start of $HOMEDIR, were
// there one.
constexpr std::string_view kPlaceholderNames[] = {"$NBX_HOME", "$TMPDIR", "$HOME"};

std::string_view trimmed_start(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kBlanks);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// Strips spaces and tabs from both ends. Text of blanks alone comes back empty.
std::string_view trimmed(std::string_view text) {
  text = trimmed_start(text);
  const std::size_t end = text.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool is_entry(std::string_view line) {
  const std::string_view text = trimmed_start(line);
  return !text.empty() && text.front() != '#';
}

// The pattern a line's quoted FAILURE stands for (known_failures.h); nothing,
// with `error` set, on an escape C does not know or a $ that is no placeholder.
std::optional<std::string> unescaped_pattern(std::string_view text, std::string& error) {
  std::string pattern;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\\') {
      // \$ is no escape of C, so it is taken here, before unescaped() sees it, and becomes the
      // pattern's doubled dollar.
      if (at + 1 < text.size() && text[at + 1] == '$') {
        pattern += "$$";
        at += 2;
        continue;
      }
      // \x41 takes four characters, other escapes two. substr shortens the piece at the end of the
      // text, so a cut-off \x4 reaches unescaped() as it stands.
      const std::size_t length = at + 1 < text.size() && text[at + 1] == 'x' ? 4 : 2;
      const std::optional<std::string> bytes = unescaped(text.substr(at, length));
      if (!bytes) {
        error = "the failure holds an escape other than \\n \\r \\t \\\\ \\\" \\$ \\xNN";
        return std::nullopt;
      }
      // \x24 is a dollar too. It has to be doubled like \$, or the pattern would hold the start of
      // a placeholder that the line did not ask for.
      pattern += *bytes == "$" ? "$$" : *bytes;
      at += length;
    } else if (text[at] == '$') {
      const auto name =
          std::find_if(std::begin(kPlaceholderNames), std::end(kPlaceholderNames),
                       [&](std::string_view each) { return text.substr(at).starts_with(each); });
      if (name == std::end(kPlaceholderNames)) {
        error =
            "the failure holds a $ that is no placeholder ($NBX_HOME, $HOME, $TMPDIR); write a "
            "literal one as \\$";
        return std::nullopt;
      }
      pattern += *name;
      at += name->size();
    } else {
      pattern += text[at++];
    }
  }
  return pattern;
}

// Reads "NAME "FAILURE" REASON"; nothing, with `error` set, when malformed.
std::optional<KnownFailure> parse_entry(std::string_view line, std::string& error) {
  std::string_view text = trimmed_start(line);
  // A line with a name alone has no blank, so npos is cut to the text's length and the missing
  // quote is reported below.
  const std::size_t name_end = std::min(text.find_first_of(kBlanks), text.size());
  KnownFailure entry;
  entry.name = std::string(text.substr(0, name_end));
  // The full name, as GoogleTest's [  FAILED  ] lines print it, is the same test.
  if (entry.name.starts_with(kSuitePrefix)) {
    entry.name.erase(0, kSuitePrefix.size());
  }
  text = trimmed_start(text.substr(name_end));
  if (text.empty() || text.front() != '"') {
    error = "expected NAME \"FAILURE\" REASON, with the failure in double quotes";
    return std::nullopt;
  }
  // Finds the closing quote, stepping over each backslash with the character after it: in "a\"b"
  // the inner quote is passed and the last one found. A backslash at the very end moves close
  // beyond the text, hence >= in the test after the loop.
  std::size_t close = 1;
  while (close < text.size() && text[close] != '"') {
    close += text[close] == '\\' ? 2 : 1;
  }
  if (close >= text.size()) {
    error = "the failure's closing double quote is missing";
    return std::nullopt;
  }
  std::optional<std::string> failure = unescaped_pattern(text.substr(1, close - 1), error);
  if (!failure) {
    return std::nullopt;
  }
  // An empty pattern would match any failure whose first line is empty, so it is refused.
  if (failure->empty()) {
    error = "the failure is empty";
    return std::nullopt;
  }
  entry.failure = std::move(*failure);
  entry.reason = std::string(trimmed(text.substr(close + 1)));
  return entry;
}

// Splits at newlines and drops one carriage return before each, so a list with CRLF ends is read
// alike and is written back with plain newlines. A final newline adds no empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.ends_with('\r')) {
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

// Reads errno, so it must be called before another system call can change it.
std::string system_error(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Appends everything up to the end of the file. On false, errno tells why and text may hold a
// part.
bool read_all(int fd, std::string& text) {
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return count == 0;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// One write may take fewer bytes than it was given, so what was taken is cut off and the rest
// tried again.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

// The list's new text: lines of tests that ran are replaced or dropped, new
// failures added at the end, everything else kept.
std::string updated_text(const std::string& old_text, const std::vector<TestOutcome>& outcomes) {
  const auto outcome_of = [&](std::string_view name) {
    return std::find_if(outcomes.begin(), outcomes.end(),
                        [&](const TestOutcome& outcome) { return outcome.name == name; });
  };
  std::vector<std::string> written;
  // The header goes only into an empty or newly created list; otherwise the old header is kept
  // like any other comment line.
  std::string text = old_text.empty() ? std::string(kHeader) : std::string();
  for (const std::string& line : split_lines(old_text)) {
    std::string ignored;
    const std::optional<KnownFailure> entry =
        is_entry(line) ? parse_entry(line, ignored) : std::nullopt;
    const auto outcome = entry ? outcome_of(entry->name) : outcomes.end();
    // Comments, blank lines, lines that do not parse and entries of tests without an outcome all
    // end up here and are copied.
    if (outcome == outcomes.end()) {
      text += line + "\n";
      continue;
    }
    // A test that passed loses its line. So does a second line for a name already written, which
    // leaves one line per failing test that was listed.
    if (!outcome->failure ||
        std::find(written.begin(), written.end(), entry->name) != written.end()) {
      continue;
    }
    // A line the failure still matches stays as its author wrote it.
    text += is_expected(*entry, *outcome->failure)
                ? line + "\n"
                : entry_line(
                      {entry->name, failure_head(*outcome->failure), std::string(kNewReason), 0}) +
                      "\n";
    written.push_back(entry->name);
  }
  for (const TestOutcome& outcome : outcomes) {
    // Names in written already have their line from the loop above; the others failed without
    // being listed.
    if (outcome.failure &&
        std::find(written.begin(), written.end(), outcome.name) == written.end()) {
      KnownFailure entry{outcome.name, failure_head(*outcome.failure), std::string(kNewReason), 0};
      text += entry_line(entry) + "\n";
    }
  }
  return text;
}

}  // namespace

// Stops at the first bad line, with path and line number in error, and returns no list at all. A
// name missing from test_names is an error, so entries of renamed or removed tests cannot linger
// unnoticed.
std::optional<KnownFailures> KnownFailures::load(const std::string& path,
                                                 const std::vector<std::string>& test_names,
                                                 std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = system_error("cannot read", path);
    return std::nullopt;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  KnownFailures list;
  list.path_ = path;
  const std::vector<std::string> lines = split_lines(contents.str());
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (!is_entry(lines[index])) {
      continue;
    }
    const std::string where = path + ":" + std::to_string(index + 1) + ": ";
    std::string problem;
    std::optional<KnownFailure> entry = parse_entry(lines[index], problem);
    if (!entry) {
      error = where + problem;
      return std::nullopt;
    }
    if (std::find(test_names.begin(), test_names.end(), entry->name) == test_names.end()) {
      error = where + "no test is named " + entry->name;
      return std::nullopt;
    }
    // The pointer from find leads into entries_, and push_back may move those, so it is used only
    // before the new entry is added.
    if (const KnownFailure* earlier = list.find(entry->name)) {
      error = where + entry->name + " is listed already, on line " + std::to_string(earlier->line);
      return std::nullopt;
    }
    entry->line = index + 1;
    list.entries_.push_back(std::move(*entry));
  }
  return list;
}

const KnownFailure* KnownFailures::find(std::string_view name) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const KnownFailure& entry) { return entry.name == name; });
  return found == entries_.end() ? nullptr : &*found;
}

// Lists each path as given and, where it differs, with symbolic links resolved, since a program
// may print either. For /tmp/t1/home, $NBX_HOME is /tmp/t1/home/.nbx and $TMPDIR is /tmp/t1.
// weakly_canonical also accepts a path whose last parts do not exist yet; if it fails, the given
// form stands alone.
std::vector<Placeholder> home_placeholders(const std::string& home) {
  namespace fs = std::filesystem;
  std::vector<Placeholder> placeholders;
  const auto add = [&](std::string_view name, const fs::path& path) {
    placeholders.push_back({std::string(name), path.string()});
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    if (!error && canonical != path) {
      placeholders.push_back({std::string(name), canonical.string()});
    }
  };
  const fs::path home_path(home);
  add("$NBX_HOME", home_path / ".nbx");
  add("$HOME", home_path);
  add("$TMPDIR", home_path.parent_path());
  return placeholders;
}

namespace {

// A byte that may continue a file's name, so that a path standing next to
// one is part of a longer name and no placeholder.
bool continues_name(char c) {
  // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

std::string doubled_dollars(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    doubled += c == '$' ? std::string("$$") : std::string(1, c);
  }
  return doubled;
}

}  // namespace

std::string with_placeholders(std::string_view failure,
                              const std::vector<Placeholder>& placeholders) {
  std::vector<std::pair<std::string, std::string_view>> paths;  // doubled path, name
  // An empty path is left out because it could match without moving at forward, and the loop below
  // would not end.
  for (const Placeholder& each : placeholders) {
    // The root would turn every slash into a placeholder.
    if (!each.path.empty() && each.path != "/") {
      paths.emplace_back(doubled_dollars(each.path), each.name);
    }
  }
  // Longest first, so that /tmp/t1/home/.nbx becomes $NBX_HOME and not $HOME/.nbx.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Text and paths are both doubled before they are compared, so a path containing a dollar still
  // matches, and the single dollars in the result come from placeholders alone.
  const std::string text = doubled_dollars(failure);
  std::string pattern;
  for (std::size_t at = 0; at < text.size();) {
    // With /tmp/t1 as a path, /tmp/t1/x matches but /tmp/t10 does not. The comparison comes first
    // because it fails when the path would run past the end, which keeps text[end] within the
    // text.
    const auto found = std::find_if(paths.begin(), paths.end(), [&](const auto& each) {
      const std::size_t end = at + each.first.size();
      return text.compare(at, each.first.size(), each.first) == 0 &&
             (at == 0 || !continues_name(text[at - 1])) &&
             (end == text.size() || !continues_name(text[end]));
    });
    if (found == paths.end()) {
      pattern += text[at++];
    } else {
      pattern += found->second;
      at += found->first.size();
    }
  }
  return pattern;
}

// Dollars are rewritten after the C escaping; done before, the added backslash would itself be
// escaped. Pairs are taken from the left, so $$$HOME becomes \$$HOME, which unescaped_pattern
// reads back as the same pattern.
std::string escaped_pattern(std::string_view pattern) {
  const std::string text = escaped(pattern, InvalidBytes::Escaped, true);
  std::string written;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '$' && at + 1 < text.size() && text[at + 1] == '$') {
      written += "\\$";
      ++at;
    } else {
      written += text[at];
    }
  }
  return written;
}

// Keeps the first line, then an exit code line and an expected line if they follow directly in
// that order. "Failed\n  exit code: 2\n   expected: 0\nmore" loses only "\nmore". When no newline
// is left, end is npos and the whole text is returned.
std::string failure_head(std::string_view failure) {
  std::size_t end = failure.find('\n');
  for (std::string_view follower : {"\n  exit code: ", "\n   expected: "}) {
    if (end != std::string_view::npos && failure.substr(end).starts_with(follower)) {
      end = failure.find('\n', end + 1);
    }
  }
  return std::string(failure.substr(0, end));
}

// The entry must cover whole lines from the start: "exit 1" matches "exit 1\nmore" but not "exit
// 12".
bool is_expected(const KnownFailure& entry, std::string_view failure) {
  return failure.starts_with(entry.failure) &&
         (failure.size() == entry.failure.size() || failure[entry.failure.size()] == '\n');
}

std::string entry_line(const KnownFailure& entry) {
  std::string line = entry.name + " \"" + escaped_pattern(entry.failure) + "\"";
  if (!entry.reason.empty()) {
    line += " " + entry.reason;
  }
  return line;
}

bool update_list(const std::string& path, const std::vector<TestOutcome>& outcomes,
                 std::string& error) {
  // Opened without O_TRUNC, because that would empty the list before the lock is held and before
  // its text is read.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = system_error("cannot open", path);
    return false;
  }
  std::string old_text;
  // The lock is held from before the read until the close, so two runs updating the same list take
  // turns and neither loses the other's lines.
  bool done = ::flock(fd, LOCK_EX) == 0 && read_all(fd, old_text);
  if (done) {
    const std::string text = updated_text(old_text, outcomes);
    // Reading left the offset at the old end and ftruncate does not move it; without lseek the new
    // text would follow a gap of zero bytes.
    done = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, text) &&
           ::fsync(fd) == 0;
  }
  // The message is made before the close, which could overwrite errno.
  if (!done) {
    error = system_error("cannot update", path);
  }
  ::close(fd);  // releases the lock
  return done;
}

}  // namespace vesk_suite
