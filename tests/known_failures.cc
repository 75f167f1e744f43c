#include "known_failures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "suite_text.h"

namespace vesk_suite {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kNewReason = "(give the reason)";
constexpr std::string_view kHeader =
    "# Tests of native_vesk known to fail, one a line: NAME \"FAILURE\" REASON\n"
    "# FAILURE is the first line the test fails with (and the exit-code lines after it),\n"
    "# escaped as in C. A listed test that passes or fails otherwise fails the run.\n";

std::string_view trimmed_start(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kBlanks);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view trimmed(std::string_view text) {
  text = trimmed_start(text);
  const std::size_t end = text.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool is_entry(std::string_view line) {
  const std::string_view text = trimmed_start(line);
  return !text.empty() && text.front() != '#';
}

// Reads "NAME "FAILURE" REASON"; nothing, with `error` set, when malformed.
std::optional<KnownFailure> parse_entry(std::string_view line, std::string& error) {
  std::string_view text = trimmed_start(line);
  const std::size_t name_end = std::min(text.find_first_of(kBlanks), text.size());
  KnownFailure entry;
  entry.name = std::string(text.substr(0, name_end));
  text = trimmed_start(text.substr(name_end));
  if (text.empty() || text.front() != '"') {
    error = "expected NAME \"FAILURE\" REASON, with the failure in double quotes";
    return std::nullopt;
  }
  std::size_t close = 1;
  while (close < text.size() && text[close] != '"') {
    close += text[close] == '\\' ? 2 : 1;
  }
  if (close >= text.size()) {
    error = "the failure's closing double quote is missing";
    return std::nullopt;
  }
  std::optional<std::string> failure = unescaped(text.substr(1, close - 1));
  if (!failure || failure->empty()) {
    error = failure ? "the failure is empty"
                    : "the failure holds an escape other than \\n \\r \\t \\\\ \\\" \\xNN";
    return std::nullopt;
  }
  entry.failure = std::move(*failure);
  entry.reason = std::string(trimmed(text.substr(close + 1)));
  return entry;
}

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

std::string system_error(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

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
  std::string text = old_text.empty() ? std::string(kHeader) : std::string();
  for (const std::string& line : split_lines(old_text)) {
    std::string ignored;
    const std::optional<KnownFailure> entry =
        is_entry(line) ? parse_entry(line, ignored) : std::nullopt;
    const auto outcome = entry ? outcome_of(entry->name) : outcomes.end();
    if (outcome == outcomes.end()) {
      text += line + "\n";
      continue;
    }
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
    if (outcome.failure &&
        std::find(written.begin(), written.end(), outcome.name) == written.end()) {
      KnownFailure entry{outcome.name, failure_head(*outcome.failure), std::string(kNewReason), 0};
      text += entry_line(entry) + "\n";
    }
  }
  return text;
}

}  // namespace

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

std::string failure_head(std::string_view failure) {
  std::size_t end = failure.find('\n');
  for (std::string_view follower : {"\n  exit code: ", "\n   expected: "}) {
    if (end != std::string_view::npos && failure.substr(end).starts_with(follower)) {
      end = failure.find('\n', end + 1);
    }
  }
  return std::string(failure.substr(0, end));
}

bool is_expected(const KnownFailure& entry, std::string_view failure) {
  return failure.starts_with(entry.failure) &&
         (failure.size() == entry.failure.size() || failure[entry.failure.size()] == '\n');
}

std::string entry_line(const KnownFailure& entry) {
  std::string line =
      entry.name + " \"" + escaped(entry.failure, InvalidBytes::Escaped, true) + "\"";
  if (!entry.reason.empty()) {
    line += " " + entry.reason;
  }
  return line;
}

bool update_list(const std::string& path, const std::vector<TestOutcome>& outcomes,
                 std::string& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = system_error("cannot open", path);
    return false;
  }
  std::string old_text;
  bool done = ::flock(fd, LOCK_EX) == 0 && read_all(fd, old_text);
  if (done) {
    const std::string text = updated_text(old_text, outcomes);
    done = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, text) &&
           ::fsync(fd) == 0;
  }
  if (!done) {
    error = system_error("cannot update", path);
  }
  ::close(fd);  // releases the lock
  return done;
}

}  // namespace vesk_suite
