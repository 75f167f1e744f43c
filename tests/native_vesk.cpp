// End-to-end conformance tests for the vesk command-line tool.
//
// Every test runs the tool at CLI_BIN as child processes inside a private home
// directory of its own and judges exit codes, status tokens on standard error,
// text on standard output and the files the tool leaves behind. The shared
// operations come first, then the tests in source order, then the list that
// main hands to GoogleTest.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "known_failures.h"
#include "proc/process.h"
#include "suite_text.h"
#include "tool_choice.h"

// Absolute path of the tool under test by default, fixed when this program is
// built (in a file generated for each build of the suite).
extern const char vesk_cli_bin_path[];

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vesk_suite::escaped;
using vesk_suite::InvalidBytes;
using vesk_suite::shell_quoted;
using vesk_suite::utf8_sequence_length;

// The tool under test and the wrapper its runs go through (tool_choice.h).
// Set in main() before any test starts, read-only from then on.
vesk_suite::ToolChoice TOOL_CHOICE;
// The tool's absolute path.
const std::string& CLI_BIN = TOOL_CHOICE.tool;

// One-shot runs and waits for a background child are bounded by this, so a
// hanging tool fails its test instead of holding the whole run: 60 s unless
// --vesk-timeout or VESK_CLI_TIMEOUT says otherwise. Set in main() before any
// test starts.
constexpr std::string_view kTimeoutFlag = "--vesk-timeout";
constexpr const char* kTimeoutVariable = "VESK_CLI_TIMEOUT";
proc::Clock::duration WAIT_LIMIT = 60s;
std::string WAIT_LIMIT_TEXT = "60 s";
// Once the tool has exited, its output streams get this long to close. A
// process it left running may hold them for ever; end of stream is not
// awaited past this, so such a tool is diagnosed at once.
constexpr auto kStreamCloseWait = 5s;
constexpr std::string_view kStreamCloseWaitText = "5 s";

// Set to anything but "" or "0", a failing test's home is kept for inspection.
constexpr const char* kKeepHomeVariable = "VESK_KEEP_HOME";

constexpr std::string_view kUnexpectedError = "an unexpected error occurred: ";

// ---- Failing a test ---------------------------------------------------------

// Thrown by a failed check. Unwinding releases what the test owns, its home
// above all, before the entry's wrapper reports the text.
struct TestAbort {
  std::string message;
};

[[noreturn]] void abort_test(std::string message) {
  throw TestAbort{std::move(message)};
}

[[noreturn]] void fail_with_text(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  abort_test(std::move(message));
}

struct Failure {
  std::string description;
};

// A value, or the description of why it could not be had.
template <typename T>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool has_value() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const std::string& error() const { return std::get<1>(state_).description; }

  // The value, or an abort with "message: description".
  T or_fail(std::string_view message) && {
    if (!has_value()) {
      abort_test(std::string(message) + ": " + error());
    }
    return std::move(value());
  }

 private:
  std::variant<T, Failure> state_;
};

// ---- Decoding captured output -----------------------------------------------

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t position = 0; position < bytes.size();) {
    const int length = utf8_sequence_length(bytes, position);
    if (length < 0) {
      return false;
    }
    position += length;
  }
  return true;
}

// Decodes as UTF-8, each invalid sequence replaced by U+FFFD; never fails.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t position = 0; position < bytes.size();) {
    const int length = utf8_sequence_length(bytes, position);
    if (length > 0) {
      text.append(bytes.substr(position, length));
      position += length;
    } else {
      text += "\xEF\xBF\xBD";
      position += -length;
    }
  }
  return text;
}

bool contains(std::string_view text, std::string_view literal) {
  return text.find(literal) != std::string_view::npos;
}

// Tells the transcript what the failing check required, since a text such
// as "..., got: TEXT" shows only what was found.
void note_requirement(std::string requirement);

std::string quoted(std::string_view literal) {
  return "\"" + escaped(literal, InvalidBytes::Escaped, true) + "\"";
}

// "the text it got to contain "A" or "B"".
std::string to_contain(std::initializer_list<std::string_view> literals, bool wanted = true) {
  std::string text = wanted ? "the text it got to contain " : "the text it got to contain neither ";
  for (const std::string_view& literal : literals) {
    if (&literal != literals.begin()) {
      text += wanted ? " or " : " nor ";
    }
    text += quoted(literal);
  }
  return text;
}

// Aborts with `prefix` and the decoded stream unless it holds `literal`.
void require_text(std::string_view stream, std::string_view literal, std::string_view prefix) {
  const std::string text = lossy_text(stream);
  if (!contains(text, literal)) {
    note_requirement(to_contain({literal}));
    fail_with_text(prefix, text);
  }
}

// Aborts with `prefix` and the decoded stream if it holds `literal`.
void forbid_text(std::string_view stream, std::string_view literal, std::string_view prefix) {
  const std::string text = lossy_text(stream);
  if (contains(text, literal)) {
    note_requirement("the text it got not to contain " + quoted(literal));
    fail_with_text(prefix, text);
  }
}

// ---- The transcript of a test's runs ----------------------------------------

// A failing test's message ends with every run of the tool it made, so the
// scene can be read instead of rebuilt by hand.

using Clock = proc::Clock;

struct CapturedLine {
  Clock::time_point arrival;
  std::string text;
};

// Lines the reader thread has completed so far, shared with the test thread.
struct CaptureBuffer {
  std::mutex lock;
  std::condition_variable ended_signal;
  std::string text;
  std::vector<CapturedLine> lines;    // the same lines with their arrival, for the transcript
  std::optional<std::string> ending;  // why the capture stopped, once it has
  Clock::time_point ended_at;
};

std::string copy_capture(CaptureBuffer& capture) {
  std::lock_guard guard(capture.lock);
  return capture.text;
}

// A stream read to its end by a thread of its own, so that a child writing
// much there never blocks.
struct StreamDrain {
  std::mutex lock;
  std::string bytes;
};

std::string copy_drain(StreamDrain& drain) {
  std::lock_guard guard(drain.lock);
  return drain.bytes;
}

// Stream and input excerpts are cut here; the total size is shown beside.
constexpr std::size_t kShownStreamBytes = 4096;
constexpr std::size_t kShownInputBytes = 1024;

// One run of the tool as its transcript shows it. The empty member
// initializers let designated initializers skip members under -Wextra.
struct RunRecord {
  std::vector<std::string> arguments{};
  std::vector<proc::EnvironmentChange> own_environment{};  // beyond the home's three settings
  bool background = false;
  bool cleanup = false;
  std::optional<std::string> input{};  // none: the test program's own standard input
  Clock::time_point start{};
  std::vector<std::string> events{};             // how it went and ended, as the test saw it
  std::optional<std::string> standard_output{};  // none: not read through its handle
  std::optional<std::string> standard_error{};
  bool output_taken = false;  // the test read standard output itself
  std::shared_ptr<CaptureBuffer> capture{};
  std::shared_ptr<StreamDrain> stderr_drain{};  // stderr read in the background
  bool end_seen = false;
};

// "+1.503 s" after the test started.
std::string offset_text(Clock::duration offset) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(offset).count();
  char text[32];
  std::snprintf(text, sizeof text, "+%lld.%03lld s", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000));
  return text;
}

// "12 ms", or "1.50 s" from a second on.
std::string duration_text(Clock::duration duration) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (milliseconds < 1000) {
    return std::to_string(milliseconds) + " ms";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld s", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000 / 10));
  return text;
}

// At most `limit` bytes, not splitting a UTF-8 sequence.
std::string_view cut(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) {
    return bytes;
  }
  std::size_t end = limit;
  for (int backed = 0; backed < 3 && end > 0 && (bytes[end] & 0xC0) == 0x80; ++backed) {
    --end;
  }
  return bytes.substr(0, end);
}

// "vesk ARGS", after the wrapper's words when there is one.
std::string command_line(const std::vector<std::string>& arguments) {
  const std::string wrapper = vesk_suite::wrapper_text(TOOL_CHOICE);
  std::string text = wrapper.empty() ? "vesk" : wrapper + " vesk";
  for (const std::string& argument : arguments) {
    text += ' ' + shell_quoted(argument);
  }
  return text;
}

// "    stdout (14 bytes):" and the decoded text as "      | " lines.
std::string stream_block(std::string_view name, std::string_view bytes) {
  if (bytes.empty()) {
    return "    " + std::string(name) + ": empty\n";
  }
  const std::string_view shown = cut(bytes, kShownStreamBytes);
  std::string text = "    " + std::string(name) + " (" + std::to_string(bytes.size()) + " bytes";
  if (shown.size() < bytes.size()) {
    text += ", the first " + std::to_string(shown.size()) + " shown";
  } else if (!bytes.ends_with('\n')) {
    text += ", no line end at the end";
  }
  text += "):\n";
  std::size_t start = 0;
  while (start < shown.size()) {
    const std::size_t newline = std::min(shown.find('\n', start), shown.size());
    text += "      | " +
            escaped(shown.substr(start, newline - start), InvalidBytes::Replaced, false) + "\n";
    start = newline + 1;
  }
  if (shown.size() < bytes.size()) {
    text += "      | ... (" + std::to_string(bytes.size() - shown.size()) + " more bytes)\n";
  }
  return text;
}

std::string input_line(const std::optional<std::string>& input) {
  if (!input) {
    return "    input: the test program's own standard input\n";
  }
  if (input->empty()) {
    return "    input: none (closed at once)\n";
  }
  const std::string_view shown = cut(*input, kShownInputBytes);
  std::string text = "    input (" + std::to_string(input->size()) + " bytes";
  if (shown.size() < input->size()) {
    text += ", the first " + std::to_string(shown.size()) + " shown";
  }
  return text + "): \"" + escaped(shown, InvalidBytes::Escaped, true) + "\"\n";
}

std::string environment_line(const std::vector<proc::EnvironmentChange>& changes) {
  if (changes.empty()) {
    return {};
  }
  std::string text = "    environment:";
  for (const proc::EnvironmentChange& change : changes) {
    text += change.kind == proc::EnvironmentChange::Kind::Remove
                ? " " + change.name + " unset;"
                : " " + change.name + "=" + shell_quoted(change.value) + ";";
  }
  text.back() = '\n';
  return text;
}

class Transcript {
 public:
  Clock::time_point start() const { return start_; }

  // The record stays put while the transcript lives.
  RunRecord& add(RunRecord record) { return runs_.emplace_back(std::move(record)); }

  void set_home(fs::path home) { home_ = std::move(home); }
  const fs::path& home() const { return home_; }
  void mark_home_kept() { home_kept_ = true; }
  // What the check that is about to fail required, in its own words.
  void set_requirement(std::string requirement) { requirement_ = std::move(requirement); }

  std::string offset(Clock::time_point moment) const { return offset_text(moment - start_); }

  std::string render() const {
    std::string text =
        "Runs of vesk in this test, in order (vesk is " + vesk_suite::tool_text(TOOL_CHOICE);
    if (!TOOL_CHOICE.wrapper.empty()) {
      text += "; every run went through the wrapper " +
              escaped(vesk_suite::wrapper_text(TOOL_CHOICE), InvalidBytes::Escaped, false);
    }
    text += "):\n";
    if (requirement_) {
      text += "  the failed check required " + *requirement_ + "\n";
    }
    if (home_.empty()) {
      text += "  home: none was made\n";
    } else {
      text += "  home: " + home_.string() +
              (home_kept_ ? " (kept for inspection)\n"
                          : " (deleted; " + std::string(kKeepHomeVariable) +
                                "=1 keeps a failing test's home)\n");
      text += "  every run had HOME and USERPROFILE set to the home and NBX_HOME to its .nbx\n";
    }
    if (runs_.empty()) {
      text += "  (no runs)\n";
    }
    for (std::size_t index = 0; index < runs_.size(); ++index) {
      text += render_run(index + 1, runs_[index]);
    }
    return text;
  }

 private:
  std::string render_run(std::size_t number, const RunRecord& run) const {
    std::string text = "[" + std::to_string(number) + "] " + offset(run.start) + "  $ " +
                       command_line(run.arguments);
    if (run.background) {
      text += " &  (in the background)";
    }
    if (run.cleanup) {
      text += "  (clean-up, outcome ignored)";
    }
    text += "\n" + environment_line(run.own_environment) + input_line(run.input);
    for (const std::string& event : run.events) {
      text += "    " + event + "\n";
    }
    if (run.standard_output) {
      text += stream_block("stdout", *run.standard_output);
    } else if (run.capture) {
      text += render_capture(*run.capture);
    } else if (run.output_taken) {
      text += "    stdout: read by the test itself\n";
    } else if (run.background) {
      text += "    stdout: not read by the test\n";
    }
    if (run.standard_error) {
      text += stream_block("stderr", *run.standard_error);
    } else if (run.stderr_drain) {
      text += stream_block("stderr", copy_drain(*run.stderr_drain));
    } else if (run.background) {
      text += "    stderr: not read by the test\n";
    }
    return text;
  }

  std::string render_capture(CaptureBuffer& capture) const {
    std::lock_guard guard(capture.lock);
    std::string text =
        "    stdout: the lines the test captured (" + std::to_string(capture.lines.size()) + "):\n";
    for (const CapturedLine& line : capture.lines) {
      text += "      " + offset(line.arrival) + " | " +
              escaped(cut(line.text, kShownStreamBytes), InvalidBytes::Replaced, false) + "\n";
    }
    text += "      " +
            (capture.ending ? *capture.ending + ", at " + offset(capture.ended_at)
                            : std::string("capture still going when the test ended")) +
            "\n";
    return text;
  }

  Clock::time_point start_ = Clock::now();
  fs::path home_;
  bool home_kept_ = false;
  std::optional<std::string> requirement_;
  std::deque<RunRecord> runs_;
};

// The transcript of the test running on this thread.
thread_local Transcript* active_transcript = nullptr;

Transcript& current_transcript() {
  // Only a run outside any test lands here; nobody reads it.
  thread_local Transcript unused;
  return active_transcript != nullptr ? *active_transcript : unused;
}

// Makes `transcript` the current one for this thread while it lives.
class TranscriptScope {
 public:
  explicit TranscriptScope(Transcript& transcript) { active_transcript = &transcript; }
  TranscriptScope(const TranscriptScope&) = delete;
  TranscriptScope& operator=(const TranscriptScope&) = delete;
  ~TranscriptScope() { active_transcript = nullptr; }
};

std::string now_offset() {
  return current_transcript().offset(Clock::now());
}

void note_requirement(std::string requirement) {
  current_transcript().set_requirement(std::move(requirement));
}

// ---- The isolated home ------------------------------------------------------

bool keep_failing_homes() {
  const char* value = std::getenv(kKeepHomeVariable);
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

// Owns a test's home directory; releasing it deletes the tree. Errors while
// deleting (a file a child still writes, say) are ignored. Released by a
// failing test (unwinding) while failing homes are kept, it leaves the tree.
class TempHome {
 public:
  explicit TempHome(fs::path path) : path_(std::move(path)) {}
  TempHome(TempHome&& other) noexcept
      : path_(std::exchange(other.path_, {})), exceptions_at_start_(other.exceptions_at_start_) {}
  TempHome& operator=(TempHome&&) = delete;
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    if (path_.empty()) {
      return;
    }
    if (std::uncaught_exceptions() > exceptions_at_start_ && keep_failing_homes()) {
      current_transcript().mark_home_kept();
      return;
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int exceptions_at_start_ = std::uncaught_exceptions();
};

void make_directories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) {
    abort_test(std::string(kUnexpectedError) + "cannot create " + path.string() + ": " +
               error.message());
  }
}

// Creates or truncates `path` and writes `bytes` to it. Through the system
// calls themselves, so the reason given is the failing call's own.
void write_file(const fs::path& path, std::string_view bytes) {
  const auto fail = [&](int error) {
    abort_test(std::string(kUnexpectedError) + "cannot write " + path.string() + ": " +
               std::strerror(error));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail(errno);
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      const int error = errno;
      ::close(fd);
      fail(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) {
    fail(errno);
  }
}

TempHome setup_home() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) {
    abort_test(std::string(kUnexpectedError) + "no temporary directory: " + error.message());
  }
  // Absolute whatever TMPDIR holds: the tool may need an absolute home.
  const fs::path absolute_temporary = fs::absolute(temporary, error);
  if (error) {
    abort_test(std::string(kUnexpectedError) + "cannot resolve " + temporary.string() + ": " +
               error.message());
  }
  std::string pattern = (absolute_temporary / "vesk-home-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    abort_test(std::string(kUnexpectedError) + "cannot create a directory in " +
               absolute_temporary.string() + ": " + std::strerror(errno));
  }
  TempHome home{fs::path(pattern)};
  current_transcript().set_home(home.path());

  const fs::path settings = home.path() / ".claude";
  make_directories(settings);
  std::string cli_path(CLI_BIN);
  std::replace(cli_path.begin(), cli_path.end(), '\\', '/');
  write_file(settings / "settings.json", R"({"env":{"VESK":")" + cli_path + R"(","LIVE":")" +
                                             cli_path + R"( live"},"hooks":{}})");
  write_file(settings / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
  return home;
}

// ---- One-shot runs ----------------------------------------------------------

struct RunOutcome {
  std::string stdout;
  std::string stderr;
  proc::ExitStatus status;
};

// "vesk poll parent --setup", for messages about a run.
std::string describe_run(const std::vector<std::string>& arguments) {
  std::string text = "vesk";
  for (const std::string& argument : arguments) {
    text += ' ';
    text += argument;
  }
  return text;
}

// "exit code 3", or "exit code -1 (killed by signal 9 (Killed))".
std::string describe_status(const proc::ExitStatus& status) {
  std::string text = "exit code " + std::to_string(status.code);
  if (status.signal != 0) {
    text += " (" + status.describe() + ")";
  }
  return text;
}

std::string overran_limit(const std::vector<std::string>& arguments, const proc::Output& output) {
  return "`" + describe_run(arguments) + "` did not finish within " + std::string(WAIT_LIMIT_TEXT) +
         " and was killed with its process group; stdout so far: " +
         lossy_text(output.standard_output) +
         "; stderr so far: " + lossy_text(output.standard_error);
}

// The tool exited, but a process it left running still holds its output:
// end of stream might never come, as `$(vesk ...)` in a shell would find.
std::string held_open(const std::vector<std::string>& arguments, const proc::ExitStatus& status,
                      std::string_view captured) {
  return "`" + describe_run(arguments) + "` exited (" + describe_status(status) +
         ") but a process it left running still holds its output open " +
         std::string(kStreamCloseWaitText) + " later, so the suite stopped reading; " +
         std::string(captured);
}

std::string output_so_far(const proc::Output& output) {
  return "stdout so far: " + lossy_text(output.standard_output) +
         "; stderr so far: " + lossy_text(output.standard_error);
}

// Every change a test made to a run's environment beyond the home's settings.
std::vector<proc::EnvironmentChange> own_environment(const proc::Command& command,
                                                     std::size_t home_changes) {
  return {command.environment.begin() + static_cast<std::ptrdiff_t>(home_changes),
          command.environment.end()};
}

// How a finished run ended, for its transcript entry.
std::string ending_event(const proc::Output& output, Clock::duration elapsed) {
  if (output.timed_out) {
    return "ended: still running at the " + std::string(WAIT_LIMIT_TEXT) +
           " bound, killed by the test with every process left in its group (" +
           output.status.describe() + ")";
  }
  if (output.streams_held_open) {
    return "ended: " + output.status.describe() + ", but its output was still held open " +
           std::string(kStreamCloseWaitText) +
           " after the exit by a process it left running; reading stopped (" +
           duration_text(elapsed) + " in all)";
  }
  return "ended: " + output.status.describe() + " after " + duration_text(elapsed);
}

// Sets the home for every run: the tool keeps its state root under it.
// Each run leads a process group of its own, so that a run the suite ends
// (at its bound, or holding its output open) is ended with every process it
// left in the group: a wrapper's own children too.
proc::Command home_command(const fs::path& home) {
  proc::Command command;
  command.program = CLI_BIN;
  command.in_own_process_group();
  command.set_env("HOME", home.string())
      .set_env("USERPROFILE", home.string())
      .set_env("NBX_HOME", (home / ".nbx").string());
  return command;
}

// The command as started: through the wrapper, when there is one.
proc::Command through_wrapper(proc::Command command) {
  if (TOOL_CHOICE.wrapper.empty()) {
    return command;
  }
  std::vector<std::string> arguments = vesk_suite::leading_arguments(TOOL_CHOICE);
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  command.arguments = std::move(arguments);
  command.program = vesk_suite::program_to_start(TOOL_CHOICE);
  return command;
}

class CliCommand {
 public:
  explicit CliCommand(proc::Command command) : command_(std::move(command)) {
    // A fresh input pipe that closes at once unless bytes are fed.
    command_.feed_stdin("");
  }

  CliCommand& arg(std::string_view argument) {
    command_.arg(std::string(argument));
    return *this;
  }
  CliCommand& unset_env(std::string_view name) {
    command_.unset_env(std::string(name));
    return *this;
  }
  CliCommand& feed_stdin(std::string_view bytes) {
    command_.feed_stdin(std::string(bytes));
    return *this;
  }

  const proc::Command& command() const { return command_; }
  // The changes made by cli_cmd come first; the rest are the test's own.
  std::size_t home_changes() const { return home_changes_; }

 private:
  proc::Command command_;
  std::size_t home_changes_ = command_.environment.size();
};

CliCommand cli_cmd(const fs::path& home) {
  return CliCommand(home_command(home));
}

enum class RunRole { Step, CleanUp };

Expected<RunOutcome> run_to_completion(const CliCommand& command, RunRole role = RunRole::Step) {
  const proc::Command& child = command.command();
  RunRecord& record =
      current_transcript().add({.arguments = child.arguments,
                                .own_environment = own_environment(child, command.home_changes()),
                                .cleanup = role == RunRole::CleanUp,
                                .input = child.input_bytes,
                                .start = Clock::now()});
  proc::Output output;
  try {
    output = proc::run(through_wrapper(child), record.start + WAIT_LIMIT, kStreamCloseWait);
  } catch (const proc::Error& error) {
    record.events.push_back(std::string("could not run: ") + error.what());
    return Failure{error.what()};
  }
  record.events.push_back(ending_event(output, Clock::now() - record.start));
  record.standard_output = output.standard_output;
  record.standard_error = output.standard_error;
  if (output.timed_out) {
    return Failure{overran_limit(child.arguments, output)};
  }
  if (output.streams_held_open) {
    return Failure{held_open(child.arguments, output.status, output_so_far(output))};
  }
  return RunOutcome{std::move(output.standard_output), std::move(output.standard_error),
                    output.status};
}

RunOutcome run_or_fail(const CliCommand& command,
                       std::optional<std::string_view> message = std::nullopt) {
  Expected<RunOutcome> outcome = run_to_completion(command);
  if (!outcome.has_value()) {
    if (message) {
      abort_test(std::string(*message) + ": " + outcome.error());
    }
    abort_test(std::string(kUnexpectedError) + outcome.error());
  }
  return std::move(outcome.value());
}

// For clean-up: neither the outcome nor a failure to run counts.
void run_ignored(const CliCommand& command) {
  (void)run_to_completion(command, RunRole::CleanUp);
}

// ---- Judging an outcome -----------------------------------------------------

std::int32_t exit_code(const RunOutcome& outcome) {
  return outcome.status.code;
}

void check_exit_code(const RunOutcome& outcome, std::int32_t expected,
                     std::optional<std::string_view> message = std::nullopt) {
  const std::int32_t actual = exit_code(outcome);
  if (actual == expected) {
    return;
  }
  std::string text = message ? std::string(*message) + "\n" : std::string();
  text += "  exit code: " + std::to_string(actual) + "\n   expected: " + std::to_string(expected);
  abort_test(std::move(text));
}

// The tool could not tell which perch is the caller's: exactly exit code 1
// and the resolution error on standard error.
void require_resolution_error(const RunOutcome& outcome, std::string_view exit_message,
                              std::string_view text_prefix) {
  check_exit_code(outcome, 1, exit_message);
  require_text(outcome.stderr, "Could not determine your perch", text_prefix);
}

// ---- Background children ----------------------------------------------------

struct Done {};

void read_to_end(proc::ReadStream stream, std::shared_ptr<StreamDrain> drain) {
  std::array<char, 8192> buffer{};
  try {
    while (const std::size_t count = stream.read_some(buffer.data(), buffer.size())) {
      std::lock_guard guard(drain->lock);
      drain->bytes.append(buffer.data(), count);
    }
  } catch (const proc::Error&) {
    // A failed read ends the drain like the end of the stream.
  }
}

// A background run of the tool. Releasing the handle kills the process if it
// still runs and reaps it, so nothing the test started outlives the test or
// writes into its home once that is deleted.
class CliChild {
 public:
  CliChild(proc::Child child, std::vector<std::string> arguments, RunRecord& record)
      : child_(std::move(child)), arguments_(std::move(arguments)), record_(&record) {}
  CliChild(CliChild&& other) noexcept
      : child_(std::move(other.child_)),
        arguments_(std::move(other.arguments_)),
        record_(std::exchange(other.record_, nullptr)) {}
  CliChild& operator=(CliChild&&) = delete;
  CliChild(const CliChild&) = delete;
  CliChild& operator=(const CliChild&) = delete;
  // Notes for the transcript how the child stood when the test let it go.
  ~CliChild() {
    if (record_ == nullptr || record_->end_seen) {
      return;
    }
    try {
      if (std::optional<proc::ExitStatus> status = child_.try_wait()) {
        note_end(*status, "found when the test ended");
        return;
      }
      const std::string found_at = now_offset();
      child_.kill();
      const std::optional<proc::ExitStatus> status = child_.wait();
      record_->end_seen = true;
      record_->events.push_back("still running when the test ended, at " + found_at +
                                "; killed and reaped by the suite before the home was deleted (" +
                                status->describe() + ")");
    } catch (const proc::Error& error) {
      record_->events.push_back("still running when the test ended, at " + now_offset() +
                                "; could not be ended: " + error.what());
    }
  }

  Expected<RunOutcome> wait_outcome() && {
    try {
      proc::Output output =
          child_.wait_with_output(proc::Clock::now() + WAIT_LIMIT, kStreamCloseWait);
      record_->standard_output = output.standard_output;
      record_->standard_error = output.standard_error;
      if (output.timed_out) {
        note_end(output.status,
                 "killed by the test at its " + std::string(WAIT_LIMIT_TEXT) + " bound");
        return Failure{overran_limit(arguments_, output)};
      }
      if (output.streams_held_open) {
        note_end(output.status, "its output still held open " + std::string(kStreamCloseWaitText) +
                                    " after the exit by a process it left running");
        return Failure{held_open(arguments_, output.status, output_so_far(output))};
      }
      note_end(output.status, "waited for by the test");
      return RunOutcome{std::move(output.standard_output), std::move(output.standard_error),
                        output.status};
    } catch (const proc::Error& error) {
      record_->events.push_back(std::string("waiting failed: ") + error.what());
      return Failure{error.what()};
    }
  }

  std::optional<proc::ReadStream> take_stdout() {
    std::optional<proc::ReadStream> stream = child_.take_stdout();
    if (stream) {
      record_->output_taken = true;
      record_->events.push_back("stdout taken by the test at " + now_offset());
    }
    return stream;
  }

  // Reads standard error to its end in the background; the transcript shows it.
  void drain_stderr() {
    std::optional<proc::ReadStream> stream = child_.take_stderr();
    if (!stream) {
      return;
    }
    auto drain = std::make_shared<StreamDrain>();
    try {
      std::thread(read_to_end, std::move(*stream), drain).detach();
    } catch (const std::system_error& error) {
      abort_test(std::string("failed to start the reader thread: ") + error.what());
    }
    record_->stderr_drain = std::move(drain);
  }

  // Shows the lines the test captures from the taken stdout in the transcript.
  void show_capture(std::shared_ptr<CaptureBuffer> capture) {
    record_->capture = std::move(capture);
  }

  Expected<proc::ExitStatus> wait_exit() {
    try {
      if (std::optional<proc::ExitStatus> status = child_.wait(proc::Clock::now() + WAIT_LIMIT)) {
        note_end(*status, "waited for by the test");
        return *status;
      }
      child_.kill();
      const std::optional<proc::ExitStatus> status = child_.wait();
      note_end(*status, "killed by the test at its " + std::string(WAIT_LIMIT_TEXT) + " bound");
      return Failure{"`" + describe_run(arguments_) + "` did not end within " +
                     std::string(WAIT_LIMIT_TEXT) + " and was killed with its process group"};
    } catch (const proc::Error& error) {
      record_->events.push_back(std::string("waiting failed: ") + error.what());
      return Failure{error.what()};
    }
  }

  Expected<std::optional<proc::ExitStatus>> try_wait() {
    try {
      std::optional<proc::ExitStatus> status = child_.try_wait();
      if (status) {
        note_end(*status, "seen by the test");
      }
      return status;
    } catch (const proc::Error& error) {
      record_->events.push_back(std::string("probing failed: ") + error.what());
      return Failure{error.what()};
    }
  }

  Expected<Done> kill() {
    try {
      record_->events.push_back("killed by the test at " + now_offset());
      child_.kill();
      return Done{};
    } catch (const proc::Error& error) {
      record_->events.push_back(std::string("killing failed: ") + error.what());
      return Failure{error.what()};
    }
  }

 private:
  // Once per child: later probes return the same cached status.
  void note_end(const proc::ExitStatus& status, std::string_view how) {
    if (record_->end_seen) {
      return;
    }
    record_->end_seen = true;
    record_->events.push_back("ended: " + status.describe() + ", " + std::string(how) + " at " +
                              now_offset());
  }

  proc::Child child_;
  std::vector<std::string> arguments_;
  RunRecord* record_;  // owned by the test's transcript, which outlives the child's handle
};

// Starts the tool in the background with the home's environment. Its standard
// input is the test program's own; standard output and error are pipes.
Expected<CliChild> spawn_cli(const fs::path& home, std::vector<std::string> arguments) {
  proc::Command command = home_command(home);
  const std::size_t home_changes = command.environment.size();
  command.arguments = arguments;
  command.inherit_stdin();
  RunRecord& record =
      current_transcript().add({.arguments = arguments,
                                .own_environment = own_environment(command, home_changes),
                                .background = true,
                                .start = Clock::now()});
  try {
    return CliChild(proc::Child::spawn(through_wrapper(command)), std::move(arguments), record);
  } catch (const proc::Error& error) {
    record.end_seen = true;
    record.events.push_back(std::string("could not start: ") + error.what());
    return Failure{error.what()};
  }
}

// ---- Watching a poll's output over time -------------------------------------

// Reads a stream line by line through a buffer of 8192 bytes.
class LineReader {
 public:
  explicit LineReader(proc::ReadStream stream) : stream_(std::move(stream)) {}

  // The bytes up to and including the next "\n", or to the end of the stream.
  // False when the stream ended before any byte. Throws proc::Error.
  bool read_line(std::string& line) {
    line.clear();
    while (true) {
      if (start_ == end_) {
        start_ = 0;
        end_ = stream_.read_some(buffer_.data(), buffer_.size());
        if (end_ == 0) {
          return !line.empty();
        }
      }
      const char* first = buffer_.data() + start_;
      const char* last = buffer_.data() + end_;
      const char* newline = std::find(first, last, '\n');
      const char* stop = newline == last ? last : newline + 1;
      line.append(first, stop);
      start_ += stop - first;
      if (newline != last) {
        return true;
      }
    }
  }

 private:
  proc::ReadStream stream_;
  std::array<char, 8192> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Records why the capture stopped and wakes whoever waits for that.
void end_capture(CaptureBuffer& capture, std::string ending) {
  {
    std::lock_guard guard(capture.lock);
    capture.ending = std::move(ending);
    capture.ended_at = Clock::now();
  }
  capture.ended_signal.notify_all();
}

// Appends each complete line, ended by "\n" alone, until the stream ends, a
// read fails or a line is not valid UTF-8.
void capture_lines(proc::ReadStream stream, std::shared_ptr<CaptureBuffer> capture) {
  LineReader reader(std::move(stream));
  std::string line;
  try {
    while (reader.read_line(line)) {
      if (!is_valid_utf8(line)) {
        end_capture(*capture, "capture stopped at a line that is not valid UTF-8: " +
                                  escaped(line, InvalidBytes::Escaped, false));
        return;
      }
      if (line.ends_with('\n')) {
        line.pop_back();
        if (line.ends_with('\r')) {
          line.pop_back();
        }
      }
      std::lock_guard guard(capture->lock);
      capture->text += line;
      capture->text += '\n';
      capture->lines.push_back({Clock::now(), line});
    }
  } catch (const proc::Error& error) {
    // A failed read ends the capture like the end of the stream.
    end_capture(*capture, std::string("capture stopped, the read failed: ") + error.what());
    return;
  }
  end_capture(*capture, "end of stream");
}

// False when the capture is still going after `limit`.
bool wait_for_capture_end(CaptureBuffer& capture, Clock::duration limit) {
  std::unique_lock guard(capture.lock);
  return capture.ended_signal.wait_for(guard, limit, [&] { return capture.ending.has_value(); });
}

// A thread that is joined on request and otherwise detached when released, so
// a failing test never waits for a child that may not end.
class ReaderThread {
 public:
  explicit ReaderThread(std::thread thread) : thread_(std::move(thread)) {}
  ReaderThread(ReaderThread&&) = default;
  ~ReaderThread() {
    if (thread_.joinable()) {
      thread_.detach();
    }
  }
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

// ---- Test registry ----------------------------------------------------------

// Where a test's name stands on the line that defines its function.
struct SourceSpan {
  unsigned start_line;
  unsigned start_column;
  unsigned end_line;
  unsigned end_column;
};

// A test's name begins right after "VESK_TEST(" at the start of its line.
constexpr unsigned kNameColumn = 11;

constexpr SourceSpan name_span(unsigned line, std::string_view name) {
  return {line, kNameColumn, line, kNameColumn + static_cast<unsigned>(name.size())};
}

// Defines a test body and records the position of its name.
#define VESK_TEST(name)                                          \
  constexpr SourceSpan name##_span = name_span(__LINE__, #name); \
  void name()

}  // namespace

// ---- Tests: perch lifecycle -------------------------------------------------

namespace {

VESK_TEST(native_list_empty) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(cli_cmd(home.path()).arg("list"), "failed to run vesk list");
  check_exit_code(outcome, 0, "list empty should exit 0");
  if (!outcome.stdout.empty()) {
    abort_test("list empty stdout should be empty");
  }
  require_text(outcome.stderr, "No vesks.", "list_empty stderr should contain 'No vesks.', got: ");
}

VESK_TEST(native_setup) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(cli_cmd(home.path()).arg("setup").arg("testid"),
                                   "failed to run vesk setup testid");
  check_exit_code(outcome, 0, "setup should exit 0");
  require_text(outcome.stderr, "READY:testid", "setup stderr should contain 'READY:testid', got: ");
  if (!fs::exists(home.path() / ".nbx/veskery/testid/ready")) {
    abort_test("assertion failed: home.path().join(\".nbx/veskery/testid/ready\").exists()");
  }
}

VESK_TEST(native_stop_nonexistent) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(cli_cmd(home.path()).arg("stop").arg("nosuchid"),
                                   "failed to run vesk stop nosuchid");
  require_text(outcome.stderr, "STOPPED:nosuchid",
               "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: ");
}

VESK_TEST(native_stop_all) {
  TempHome home = setup_home();
  RunOutcome outcome =
      run_or_fail(cli_cmd(home.path()).arg("stop").arg("--all"), "failed to run vesk stop --all");
  check_exit_code(outcome, 0, "stop --all should exit 0");
  require_text(outcome.stderr, "STOPPED:all",
               "stop_all stderr should contain 'STOPPED:all', got: ");
}

// ---- Tests: sessions in an empty home ---------------------------------------

VESK_TEST(native_cleanup_session_empty) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(cli_cmd(home.path()).arg("cleanup-session"),
                                   "failed to run vesk cleanup-session");
  check_exit_code(outcome, 0, "cleanup-session empty should exit 0");
}

VESK_TEST(native_session_resume_empty) {
  TempHome home = setup_home();
  RunOutcome outcome =
      run_or_fail(cli_cmd(home.path()).arg("session-resume"), "failed to run vesk session-resume");
  check_exit_code(outcome, 0, "session-resume empty should exit 0");
}

// ---- Tests: delivery and replies --------------------------------------------

VESK_TEST(native_deliver) {
  TempHome home = setup_home();
  run_or_fail(cli_cmd(home.path()).arg("setup").arg("recvr"), "setup recvr failed");
  RunOutcome outcome = run_or_fail(
      cli_cmd(home.path()).arg("deliver").arg("recvr").arg("senderid").feed_stdin("hello world\n"),
      "deliver failed");
  check_exit_code(outcome, 0, "deliver should exit 0");
  require_text(outcome.stderr, "SENT:recvr", "deliver stderr should contain 'SENT:recvr', got: ");
  run_ignored(cli_cmd(home.path()).arg("stop").arg("recvr"));
}

VESK_TEST(native_deliver_no_target) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(
      cli_cmd(home.path()).arg("deliver").arg("nosuchid").arg("fromid").feed_stdin("msg\n"),
      "deliver_no_target failed");
  check_exit_code(outcome, 1, "deliver to nonexistent should exit 1");
  require_text(outcome.stderr, "NO_PERCH:nosuchid",
               "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: ");
}

VESK_TEST(native_reply) {
  TempHome home = setup_home();
  run_or_fail(cli_cmd(home.path()).arg("setup").arg("replier"));
  run_or_fail(cli_cmd(home.path()).arg("setup").arg("target"));
  run_or_fail(cli_cmd(home.path())
                  .arg("deliver")
                  .arg("replier")
                  .arg("target")
                  .feed_stdin("original message\n"));
  RunOutcome outcome = run_or_fail(
      cli_cmd(home.path()).arg("reply").arg("target").arg("replier").feed_stdin("reply body\n"),
      "reply failed");
  const std::string stderr_text = lossy_text(outcome.stderr);
  if (!contains(stderr_text, "REPLIED:") && !contains(stderr_text, "NO_MESSAGES:")) {
    note_requirement(to_contain({"REPLIED:", "NO_MESSAGES:"}));
    fail_with_text("reply stderr should contain REPLIED or NO_MESSAGES, got: ", stderr_text);
  }
  run_ignored(cli_cmd(home.path()).arg("stop").arg("replier"));
  run_ignored(cli_cmd(home.path()).arg("stop").arg("target"));
}

// ---- Tests: session resume over perches laid out by hand --------------------

// A perch's info.json as the tool keeps it: compact, members in this order.
std::string perch_record(std::string_view id, std::string_view state) {
  return std::string(R"({"vesk_id":")") + std::string(id) +
         R"(","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)" +
         R"("session_id":"test-session","state":")" + std::string(state) + R"("})";
}

void lay_out_perch(const fs::path& veskery, std::string_view id, std::string_view state) {
  const fs::path perch = veskery / id;
  make_directories(perch / "inbox");
  write_file(perch / "ready", "");
  write_file(perch / "info.json", perch_record(id, state));
}

VESK_TEST(native_session_resume_skip_worker) {
  TempHome home = setup_home();
  const fs::path veskery = home.path() / ".nbx" / "veskery";
  make_directories(veskery);
  lay_out_perch(veskery, "testbird", "listener");
  lay_out_perch(veskery, "testbird-w1", "working");

  RunOutcome outcome = run_or_fail(cli_cmd(home.path()).arg("session-resume").feed_stdin(""),
                                   "failed to run vesk session-resume");
  const std::string stdout_text = lossy_text(outcome.stdout);
  if (!contains(stdout_text, "testbird")) {
    note_requirement(to_contain({"testbird"}));
    fail_with_text("session-resume should include normal perch 'testbird', got: ", stdout_text);
  }
  if (contains(stdout_text, "testbird-w1")) {
    note_requirement("the text it got not to contain " + quoted("testbird-w1"));
    fail_with_text("session-resume should NOT include worker perch 'testbird-w1', got: ",
                   stdout_text);
  }
}

// ---- Tests: polls -----------------------------------------------------------

VESK_TEST(native_poll_and_deliver) {
  TempHome home = setup_home();
  CliChild poll =
      spawn_cli(home.path(), {"poll", "p2ptest", "--setup"}).or_fail("failed to spawn poll");
  std::this_thread::sleep_for(500ms);

  RunOutcome deliver = run_or_fail(cli_cmd(home.path())
                                       .arg("deliver")
                                       .arg("p2ptest")
                                       .arg("sender")
                                       .feed_stdin("hello via tcp\n"),
                                   "deliver failed");
  require_text(deliver.stderr, "SENT:p2ptest", "deliver should confirm SENT:p2ptest, got: ");

  RunOutcome received = std::move(poll).wait_outcome().or_fail("failed to wait for poll");
  require_text(received.stdout, "hello via tcp",
               "poll should have received the message, got stdout: ");
}

VESK_TEST(deferred_send_does_not_wake_idle_poll) {
  TempHome home = setup_home();
  CliChild poll =
      spawn_cli(home.path(), {"poll", "parent", "--setup"}).or_fail("failed to spawn poll parent");
  std::optional<proc::ReadStream> poll_stdout = poll.take_stdout();
  if (!poll_stdout) {
    abort_test("poll stdout missing");
  }
  poll.drain_stderr();

  auto capture = std::make_shared<CaptureBuffer>();
  poll.show_capture(capture);
  std::optional<ReaderThread> reader;
  try {
    reader.emplace(std::thread(capture_lines, std::move(*poll_stdout), capture));
  } catch (const std::system_error& error) {
    abort_test(std::string("failed to start the reader thread: ") + error.what());
  }
  std::this_thread::sleep_for(500ms);

  RunOutcome deferred = run_or_fail(cli_cmd(home.path())
                                        .arg("send")
                                        .arg("parent")
                                        .arg("notifier")
                                        .arg("--deferred")
                                        .feed_stdin("DEFERRED_NOTICE\n"),
                                    "vesk send --deferred failed");
  check_exit_code(deferred, 0,
                  "vesk send --deferred should exit 0; stderr: " + lossy_text(deferred.stderr));
  std::this_thread::sleep_for(1500ms);

  Expected<std::optional<proc::ExitStatus>> early = poll.try_wait();
  if (!early.has_value()) {
    fail_with_text("try_wait failed: ", early.error());
  }
  if (early.value()) {
    abort_test("poll child exited early after deferred send (status: " +
               describe_status(*early.value()) + "); stdout captured: " + copy_capture(*capture));
  }
  const std::string idle_capture = copy_capture(*capture);
  if (contains(idle_capture, "DEFERRED_NOTICE")) {
    fail_with_text("deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: ",
                   idle_capture);
  }

  RunOutcome normal = run_or_fail(
      cli_cmd(home.path()).arg("send").arg("parent").arg("notifier").feed_stdin("REAL_MESSAGE\n"),
      "vesk send failed");
  check_exit_code(normal, 0,
                  "vesk send (normal) should exit 0; stderr: " + lossy_text(normal.stderr));

  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::optional<proc::ExitStatus> exit_status;
  while (std::chrono::steady_clock::now() < deadline) {
    Expected<std::optional<proc::ExitStatus>> probe = poll.try_wait();
    if (!probe.has_value()) {
      fail_with_text("try_wait failed: ", probe.error());
    }
    if (const std::optional<proc::ExitStatus>& status = probe.value()) {
      if (status->code != 0) {
        abort_test("poll should exit successfully; got: " + describe_status(*status));
      }
      exit_status = status;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }

  if (!exit_status) {
    (void)poll.kill();
    (void)poll.wait_exit();
    fail_with_text("normal send did not wake poll within 2 s; captured stdout: ",
                   copy_capture(*capture));
  }
  // The poll has exited: its stdout ends unless a process it left running holds it.
  if (!wait_for_capture_end(*capture, kStreamCloseWait)) {
    abort_test(held_open({"poll", "parent", "--setup"}, *exit_status,
                         "stdout captured: " + copy_capture(*capture)));
  }
  reader->join();
  const std::string final_capture = copy_capture(*capture);
  if (!contains(final_capture, "REAL_MESSAGE")) {
    note_requirement(to_contain({"REAL_MESSAGE"}));
    fail_with_text("poll must deliver REAL_MESSAGE on normal send; got: ", final_capture);
  }
  if (!contains(final_capture, "DEFERRED_NOTICE")) {
    note_requirement(to_contain({"DEFERRED_NOTICE"}));
    fail_with_text("on wake, poll should drain all messages incl. deferred; got: ", final_capture);
  }
}

VESK_TEST(native_spool_fallback) {
  TempHome home = setup_home();
  run_or_fail(cli_cmd(home.path()).arg("setup").arg("spooltest"), "setup spooltest failed");
  RunOutcome deliver = run_or_fail(cli_cmd(home.path())
                                       .arg("deliver")
                                       .arg("spooltest")
                                       .arg("sender2")
                                       .feed_stdin("spooled message\n"),
                                   "deliver to spooltest failed");
  check_exit_code(deliver, 0);

  CliChild poll =
      spawn_cli(home.path(), {"poll", "spooltest"}).or_fail("failed to spawn poll for spool test");
  RunOutcome received = std::move(poll).wait_outcome().or_fail("failed to wait for poll spool");
  const std::string stdout_text = lossy_text(received.stdout);
  if (!contains(stdout_text, "spooled message") && !contains(stdout_text, "__REPLY_TO__:sender2")) {
    note_requirement(to_contain({"spooled message", "__REPLY_TO__:sender2"}));
    fail_with_text("poll should have received the spooled message, got stdout: ", stdout_text);
  }
}

// ---- Tests: resolving the caller's own perch --------------------------------

VESK_TEST(native_deliver_without_from_arg_resolution_error) {
  TempHome home = setup_home();
  run_or_fail(cli_cmd(home.path()).arg("setup").arg("targetid"), "setup failed");
  RunOutcome outcome = run_or_fail(cli_cmd(home.path())
                                       .arg("deliver")
                                       .arg("targetid")
                                       .unset_env("VESK_SESSION_ID")
                                       .feed_stdin("test message\n"),
                                   "deliver without from failed");
  require_resolution_error(outcome, "deliver without from should exit 1 when resolution fails",
                           "deliver without from stderr should contain resolution error, got: ");
  require_text(outcome.stderr, "vesk send", "error should contain command hint, got: ");
  run_ignored(cli_cmd(home.path()).arg("stop").arg("targetid"));
}

VESK_TEST(native_deliver_with_both_args_backward_compat) {
  TempHome home = setup_home();
  run_or_fail(cli_cmd(home.path()).arg("setup").arg("recvbc"), "setup failed");
  RunOutcome outcome = run_or_fail(
      cli_cmd(home.path()).arg("deliver").arg("recvbc").arg("frombc").feed_stdin("compat test\n"),
      "deliver with both args failed");
  check_exit_code(outcome, 0, "deliver with both args should exit 0");
  require_text(outcome.stderr, "SENT:recvbc", "deliver with both args should succeed, got: ");
  run_ignored(cli_cmd(home.path()).arg("stop").arg("recvbc"));
}

VESK_TEST(native_reply_without_my_id_resolution_error) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(cli_cmd(home.path())
                                       .arg("reply")
                                       .arg("sometarget")
                                       .unset_env("VESK_SESSION_ID")
                                       .feed_stdin("reply body\n"),
                                   "reply without my_id failed");
  require_resolution_error(outcome, "reply without my_id should exit 1 when resolution fails",
                           "reply without my_id should show resolution error, got: ");
}

VESK_TEST(native_send_without_from_resolution_error) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(cli_cmd(home.path())
                                       .arg("send")
                                       .arg("sometarget")
                                       .unset_env("VESK_SESSION_ID")
                                       .feed_stdin("send body\n"),
                                   "send without from failed");
  require_resolution_error(outcome, "send without from should exit 1 when resolution fails",
                           "send without from should show resolution error, got: ");
}

VESK_TEST(native_reboot_without_id_resolution_error) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(cli_cmd(home.path()).arg("reboot").unset_env("VESK_SESSION_ID"),
                                   "reboot without id failed");
  require_resolution_error(outcome, "reboot without id should exit 1 when resolution fails",
                           "reboot without id should show resolution error, got: ");
}

// ---- Tests: live commands ---------------------------------------------------

VESK_TEST(native_live_commune_without_self_id_resolution_error) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(cli_cmd(home.path())
                                       .arg("live")
                                       .arg("commune")
                                       .arg("hello")
                                       .unset_env("VESK_SESSION_ID")
                                       .feed_stdin("world"),
                                   "commune without self_id failed");
  const std::string stderr_text = lossy_text(outcome.stderr);
  if (contains(stderr_text, "Usage:") || contains(stderr_text, "usage:")) {
    note_requirement(to_contain({"Usage:", "usage:"}, false));
    fail_with_text(
        "commune without self_id should not produce the argument parser's usage error, got: ",
        stderr_text);
  }
}

VESK_TEST(native_live_commune_with_explicit_id) {
  TempHome home = setup_home();
  run_or_fail(cli_cmd(home.path()).arg("setup").arg("communer"), "setup failed");
  RunOutcome outcome = run_or_fail(cli_cmd(home.path())
                                       .arg("live")
                                       .arg("commune")
                                       .arg("communer")
                                       .unset_env("VESK_SESSION_ID")
                                       .feed_stdin("my commune message"),
                                   "commune with explicit id failed");
  forbid_text(outcome.stderr,
              "Usage:", "commune with explicit id should not produce usage error, got: ");
  run_ignored(cli_cmd(home.path()).arg("stop").arg("communer"));
}

VESK_TEST(native_live_psyche_download_without_self_id_resolution_error) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(
      cli_cmd(home.path()).arg("live").arg("psyche-download").unset_env("VESK_SESSION_ID"),
      "psyche-download without self_id failed");
  require_resolution_error(outcome,
                           "psyche-download without self_id should exit 1 when resolution fails",
                           "psyche-download without self_id should show resolution error, got: ");
  forbid_text(outcome.stderr,
              "Usage:", "psyche-download should not show the argument parser's usage error, got: ");
}

VESK_TEST(native_live_signoff_with_true_as_first_arg) {
  TempHome home = setup_home();
  RunOutcome outcome = run_or_fail(
      cli_cmd(home.path()).arg("live").arg("signoff").arg("true").unset_env("VESK_SESSION_ID"),
      "signoff true failed");
  require_resolution_error(outcome, "signoff true should exit 1 when resolution fails",
                           "signoff true should attempt resolution and show error, got: ");
  forbid_text(outcome.stderr,
              "Usage:", "signoff true should not show the argument parser's usage error, got: ");
}

}  // namespace

// ---- The list handed to GoogleTest ------------------------------------------

namespace {

enum class TestKind { Unit, Integration };

// How the failure a test gave reads, and the transcript of its runs.
struct FailureReport {
  std::string failure;
  std::string transcript;
  // The failure as the known failures hold it: its home, .nbx and temporary
  // directory as placeholders (known_failures.h).
  std::string pattern;
};

FailureReport failure_report(std::string failure, const Transcript& transcript) {
  const std::vector<vesk_suite::Placeholder> placeholders =
      transcript.home().empty() ? std::vector<vesk_suite::Placeholder>()
                                : vesk_suite::home_placeholders(transcript.home().string());
  std::string pattern = vesk_suite::with_placeholders(failure, placeholders);
  return FailureReport{std::move(failure), transcript.render(), std::move(pattern)};
}

// Success, or how the test failed.
using TestResult = std::optional<FailureReport>;

// The groups of the suite, for the summary at the end of a run.
enum class Group { PerchLifecycle, DeliveryAndReplies, Polls, Sessions, OwnPerch, LiveCommands };

constexpr std::array<std::string_view, 6> kGroupNames = {
    "perch lifecycle", "delivery and replies", "polls",
    "sessions",        "own-perch resolution", "live commands"};

struct TestEntry {
  std::string_view name;
  std::string_view source_file;
  unsigned start_line;
  unsigned start_column;
  unsigned end_line;
  unsigned end_column;
  bool ignored;
  bool expects_failure;
  std::optional<std::string_view> expected_failure_message;
  TestKind kind;
  TestResult (*test_function)();
  Group group;
};

// Runs a body; an abort has unwound it, home and children released, by the
// time its text comes back.
template <void (*Body)()>
TestResult run_body() {
  Transcript transcript;
  TranscriptScope scope(transcript);
  try {
    Body();
    return std::nullopt;
  } catch (const TestAbort& abort) {
    return failure_report(abort.message, transcript);
  } catch (const std::exception& error) {
    return failure_report(std::string(kUnexpectedError) + error.what(), transcript);
  }
}

constexpr std::string_view kSourceFile = "tests/native_vesk.cpp";

template <void (*Body)()>
constexpr TestEntry integration_test(std::string_view name, SourceSpan span, Group group) {
  return TestEntry{name,          kSourceFile,           span.start_line, span.start_column,
                   span.end_line, span.end_column,       false,           false,
                   std::nullopt,  TestKind::Integration, &run_body<Body>, group};
}

#define VESK_ENTRY(name, group) integration_test<name>(#name, name##_span, Group::group)

constexpr std::array TEST_LIST = {
    VESK_ENTRY(deferred_send_does_not_wake_idle_poll, Polls),
    VESK_ENTRY(native_cleanup_session_empty, Sessions),
    VESK_ENTRY(native_deliver, DeliveryAndReplies),
    VESK_ENTRY(native_deliver_no_target, DeliveryAndReplies),
    VESK_ENTRY(native_deliver_with_both_args_backward_compat, OwnPerch),
    VESK_ENTRY(native_deliver_without_from_arg_resolution_error, OwnPerch),
    VESK_ENTRY(native_list_empty, PerchLifecycle),
    VESK_ENTRY(native_live_commune_with_explicit_id, LiveCommands),
    VESK_ENTRY(native_live_commune_without_self_id_resolution_error, LiveCommands),
    VESK_ENTRY(native_live_psyche_download_without_self_id_resolution_error, LiveCommands),
    VESK_ENTRY(native_live_signoff_with_true_as_first_arg, LiveCommands),
    VESK_ENTRY(native_poll_and_deliver, Polls),
    VESK_ENTRY(native_reboot_without_id_resolution_error, OwnPerch),
    VESK_ENTRY(native_reply, DeliveryAndReplies),
    VESK_ENTRY(native_reply_without_my_id_resolution_error, OwnPerch),
    VESK_ENTRY(native_send_without_from_resolution_error, OwnPerch),
    VESK_ENTRY(native_session_resume_empty, Sessions),
    VESK_ENTRY(native_session_resume_skip_worker, Sessions),
    VESK_ENTRY(native_setup, PerchLifecycle),
    VESK_ENTRY(native_spool_fallback, Polls),
    VESK_ENTRY(native_stop_all, PerchLifecycle),
    VESK_ENTRY(native_stop_nonexistent, PerchLifecycle),
};

static_assert(std::ranges::adjacent_find(TEST_LIST, std::greater_equal{}, &TestEntry::name) ==
                  TEST_LIST.end(),
              "TEST_LIST must hold unique names in ascending byte order");

// ---- Known failures and the run's outcomes ----------------------------------

constexpr std::string_view kKnownFailuresFlag = "--known-failures";
constexpr std::string_view kWriteKnownFailuresFlag = "--write-known-failures";
// The variables a ctest run sets instead; the flags win over them.
constexpr const char* kKnownFailuresVariable = "VESK_KNOWN_FAILURES";
constexpr const char* kWriteKnownFailuresVariable = "VESK_WRITE_KNOWN_FAILURES";
// What ctest's runs are given for -DVESK_KNOWN_FAILURES and
// -DVESK_WRITE_KNOWN_FAILURES, so that the variables above win over them.
constexpr std::string_view kConfiguredKnownFailuresFlag = "--configured-known-failures";
constexpr std::string_view kConfiguredWriteKnownFailuresFlag = "--configured-write-known-failures";
// Begins the line a known failure prints before it is reported as skipped.
constexpr std::string_view kKnownFailureMark = "[ KNOWN FAILURE ]";

// Read in main() before any test starts.
std::optional<vesk_suite::KnownFailures> KNOWN_FAILURES;

enum class Verdict { NotRun, Passed, Failed, KnownFailure };

// Per entry of TEST_LIST, as its test ended; with the failure text, if any.
struct Outcome {
  Verdict verdict = Verdict::NotRun;
  std::optional<std::string> failure;
};
std::array<Outcome, TEST_LIST.size()> OUTCOMES;

// A failure's pattern as its line in the list would hold it.
std::string quoted_failure(std::string_view pattern) {
  return "\"" + vesk_suite::escaped_pattern(pattern) + "\"";
}

std::string listed_at(const vesk_suite::KnownFailure& known) {
  return KNOWN_FAILURES->path() + ":" + std::to_string(known.line);
}

// Reports an entry's outcome through GoogleTest, judged against its line in
// the known failures when it has one.
class ListedTest : public testing::Test {
 public:
  ListedTest(const TestEntry& entry, Outcome& outcome) : entry_(entry), outcome_(outcome) {}

  void TestBody() override {
    if (entry_.ignored) {
      GTEST_MESSAGE_AT_(entry_.source_file.data(), static_cast<int>(entry_.start_line), "ignored",
                        testing::TestPartResult::kSkip);
      return;
    }
    const TestResult result = entry_.test_function();
    outcome_.failure = result ? std::optional(result->pattern) : std::nullopt;
    outcome_.verdict = result ? Verdict::Failed : Verdict::Passed;
    const vesk_suite::KnownFailure* known =
        KNOWN_FAILURES ? KNOWN_FAILURES->find(entry_.name) : nullptr;
    if (known != nullptr) {
      judge_known(*known, result);
    } else if (entry_.expects_failure) {
      judge_expected(result);
    } else if (result) {
      report(result->failure + "\n\n" + result->transcript);
    }
  }

 private:
  // A known failure passes only as itself; a pass or another failure fails.
  void judge_known(const vesk_suite::KnownFailure& known, const TestResult& result) {
    if (!result) {
      report("unexpected pass: listed as a known failure at " + listed_at(known) +
             ", failing with " + quoted_failure(known.failure) +
             ", but it passed; take its line out of the list");
      return;
    }
    if (vesk_suite::is_expected(known, result->pattern)) {
      outcome_.verdict = Verdict::KnownFailure;
      // A line of its own, so that a report that keeps only the output (ctest's
      // JUnit: "notrun", its system-out) still shows what the skip was.
      std::printf("%s native_vesk.%s: %s (listed at %s)\n", std::string(kKnownFailureMark).c_str(),
                  std::string(entry_.name).c_str(), known.reason.c_str(), listed_at(known).c_str());
      std::fflush(stdout);
      // At the test's own place, as a failure is reported: a relative path,
      // not this file's as it was compiled.
      GTEST_MESSAGE_AT_(entry_.source_file.data(), static_cast<int>(entry_.start_line),
                        ("known failure, listed at " + listed_at(known) + ": " + known.reason +
                         "\n" + result->failure + "\n\n" + result->transcript)
                            .c_str(),
                        testing::TestPartResult::kSkip);
      return;
    }
    report(result->failure + "\n\nlisted as a known failure at " + listed_at(known) +
           ", but it failed otherwise:\n  expected: " + quoted_failure(known.failure) +
           "\n     found: " + quoted_failure(vesk_suite::failure_head(result->pattern)) + "\n\n" +
           result->transcript);
  }

  void judge_expected(const TestResult& result) {
    if (!result) {
      report("expected to fail, but passed");
    } else if (entry_.expected_failure_message &&
               !contains(result->failure, *entry_.expected_failure_message)) {
      report("failed with an unexpected text: " + result->failure);
    }
  }

  void report(const std::string& text) {
    outcome_.verdict = Verdict::Failed;
    ADD_FAILURE_AT(entry_.source_file.data(), static_cast<int>(entry_.start_line)) << text;
  }

  const TestEntry& entry_;
  Outcome& outcome_;
};

std::vector<std::string> test_names() {
  std::vector<std::string> names;
  for (const TestEntry& entry : TEST_LIST) {
    names.emplace_back(entry.name);
  }
  return names;
}

// The file a flag names; without the flag, the variable's, then the one the
// build was configured with (`default_flag`, which ctest's runs are given):
// nothing when none is; false when refused. An empty variable means none.
bool take_file_flag(int& argc, char** argv, std::string_view flag, std::string_view default_flag,
                    const char* variable, const std::string& program,
                    std::optional<std::string>& file, std::string& source) {
  const vesk_suite::FlagValue value = vesk_suite::take_flag(argc, argv, flag);
  const vesk_suite::FlagValue configured = vesk_suite::take_flag(argc, argv, default_flag);
  for (const auto& [given, name] : {std::pair(value, flag), std::pair(configured, default_flag)}) {
    if (given.bare || (given.value && given.value->empty())) {
      vesk_suite::refuse(program,
                         std::string(name) + " needs a file: " + std::string(name) + "=FILE");
      return false;
    }
  }
  source = std::string(flag);
  file = value.value;
  if (!file) {
    if (const char* from_environment = std::getenv(variable); from_environment != nullptr) {
      source = variable;
      file =
          *from_environment == '\0' ? std::nullopt : std::optional<std::string>(from_environment);
      return true;
    }
    source = std::string(default_flag);
    file = configured.value;
  }
  return true;
}

// Reads the known failures, and checks the list to be written, before any
// test runs. False when the run must not go on.
bool prepare_known_failures(int& argc, char** argv, std::optional<std::string>& write_to) {
  const std::string program = vesk_suite::program_name(argv);
  std::optional<std::string> read_from;
  std::string read_source;
  std::string write_source;
  if (!take_file_flag(argc, argv, kKnownFailuresFlag, kConfiguredKnownFailuresFlag,
                      kKnownFailuresVariable, program, read_from, read_source) ||
      !take_file_flag(argc, argv, kWriteKnownFailuresFlag, kConfiguredWriteKnownFailuresFlag,
                      kWriteKnownFailuresVariable, program, write_to, write_source)) {
    return false;
  }
  std::string error;
  if (read_from) {
    KNOWN_FAILURES = vesk_suite::KnownFailures::load(*read_from, test_names(), error);
    if (!KNOWN_FAILURES) {
      vesk_suite::refuse(program, read_source + ": " + error);
      return false;
    }
  }
  std::error_code missing;
  if (write_to && fs::exists(*write_to, missing) &&
      !vesk_suite::KnownFailures::load(*write_to, test_names(), error)) {
    vesk_suite::refuse(program, write_source + ": " + error);
    return false;
  }
  return true;
}

// Writes what this run found into the list; false when it could not.
bool write_known_failures(const std::string& path, const std::string& program) {
  std::vector<vesk_suite::TestOutcome> outcomes;
  for (std::size_t index = 0; index < TEST_LIST.size(); ++index) {
    if (OUTCOMES[index].verdict != Verdict::NotRun) {
      outcomes.push_back({std::string(TEST_LIST[index].name), OUTCOMES[index].failure});
    }
  }
  std::string error;
  if (!vesk_suite::update_list(path, outcomes, error)) {
    vesk_suite::refuse(program, std::string(kWriteKnownFailuresFlag) + ": " + error);
    return false;
  }
  std::printf("known failures written to %s (%zu failing of %zu run)\n", path.c_str(),
              static_cast<std::size_t>(std::count_if(
                  outcomes.begin(), outcomes.end(), [](const auto& each) { return each.failure; })),
              outcomes.size());
  return true;
}

// The bound on every run: --vesk-timeout over VESK_CLI_TIMEOUT over 60 s.
// False, refused, when it is no number of seconds above 0 and up to a day.
bool choose_bound(int& argc, char** argv) {
  const std::string program = vesk_suite::program_name(argv);
  const vesk_suite::FlagValue flag = vesk_suite::take_flag(argc, argv, kTimeoutFlag);
  std::string source(kTimeoutFlag);
  std::optional<std::string> text = flag.value;
  if (!flag.bare && !text) {
    const char* variable = std::getenv(kTimeoutVariable);
    if (variable == nullptr || *variable == '\0') {
      return true;
    }
    text = variable;
    source = kTimeoutVariable;
  }
  double seconds = 0;
  std::size_t used = 0;
  try {
    seconds = text ? std::stod(*text, &used) : 0;
  } catch (const std::exception&) {
    used = 0;
  }
  if (!text || text->empty() || used != text->size() || !(seconds > 0) || seconds > 86400) {
    vesk_suite::refuse(program, source + " needs a number of seconds above 0 and up to 86400: " +
                                    std::string(kTimeoutFlag) + "=SECONDS, got: \"" +
                                    escaped(text.value_or(""), InvalidBytes::Escaped, true) + "\"");
    return false;
  }
  WAIT_LIMIT =
      std::chrono::duration_cast<proc::Clock::duration>(std::chrono::duration<double>(seconds));
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g s", seconds);
  WAIT_LIMIT_TEXT = shown;
  return true;
}

// ---- The summary at the end of a run ----------------------------------------

constexpr auto kVersionWait = 10s;

// The first line the tool prints for --version, run as every test runs it, in
// a home of its own; or why there is none.
std::string tool_version() {
  std::error_code error;
  std::string pattern =
      (fs::absolute(fs::temp_directory_path(error), error) / "vesk-version-XXXXXX").string();
  if (error || mkdtemp(pattern.data()) == nullptr) {
    return "not asked: no temporary directory";
  }
  proc::Command command = home_command(pattern);
  command.arg("--version");
  std::string text;
  try {
    const proc::Output output =
        proc::run(through_wrapper(command), Clock::now() + kVersionWait, kStreamCloseWait);
    const std::string first_line =
        output.standard_output.substr(0, output.standard_output.find('\n'));
    text = output.status.success() && !first_line.empty()
               ? escaped(first_line, InvalidBytes::Replaced, false)
               : "none (" + output.status.describe() + ")";
  } catch (const proc::Error& failure) {
    text = std::string("none: ") + failure.what();
  }
  fs::remove_all(pattern, error);
  return text;
}

void print_summary() {
  struct Counts {
    int passed = 0;
    int failed = 0;
    int known = 0;
  };
  std::array<Counts, kGroupNames.size()> counts{};
  int run = 0;
  for (std::size_t index = 0; index < TEST_LIST.size(); ++index) {
    Counts& group = counts[static_cast<std::size_t>(TEST_LIST[index].group)];
    switch (OUTCOMES[index].verdict) {
      case Verdict::NotRun:
        continue;
      case Verdict::Passed:
        ++group.passed;
        break;
      case Verdict::Failed:
        ++group.failed;
        break;
      case Verdict::KnownFailure:
        ++group.known;
        break;
    }
    ++run;
  }
  if (run == 0) {
    return;
  }
  std::printf("\nnative_vesk by group:\n");
  for (std::size_t group = 0; group < kGroupNames.size(); ++group) {
    const Counts& each = counts[group];
    // Under a filter, only the groups that ran a test.
    if (each.passed + each.failed + each.known == 0) {
      continue;
    }
    std::printf("  %-22s %2d passed, %2d failed, %2d known failure%s\n",
                std::string(kGroupNames[group]).c_str(), each.passed, each.failed, each.known,
                each.known == 1 ? "" : "s");
  }
  std::printf("tool: %s (%s)\n  its --version: %s\n", CLI_BIN.c_str(), TOOL_CHOICE.source.c_str(),
              tool_version().c_str());
  const std::string wrapper =
      escaped(vesk_suite::wrapper_text(TOOL_CHOICE), InvalidBytes::Escaped, false);
  std::printf("wrapper: %s\n", wrapper.empty()
                                   ? "none"
                                   : (wrapper + " (" + TOOL_CHOICE.wrapper_source + ")").c_str());
  std::fflush(stdout);
}

// Every flag of the suite's and GoogleTest's, for a mistyped one's
// did-you-mean.
const std::vector<std::string_view> kKnownFlags = {
    "--vesk-bin",
    "--vesk-wrapper",
    kKnownFailuresFlag,
    kWriteKnownFailuresFlag,
    kConfiguredKnownFailuresFlag,
    kConfiguredWriteKnownFailuresFlag,
    kTimeoutFlag,
    "--version",
    "--help",
    "--gtest_filter",
    "--gtest_list_tests",
    "--gtest_output",
    "--gtest_repeat",
    "--gtest_shuffle",
    "--gtest_random_seed",
    "--gtest_color",
    "--gtest_brief",
    "--gtest_fail_fast",
    "--gtest_also_run_disabled_tests",
    "--gtest_break_on_failure",
    "--gtest_catch_exceptions",
    "--gtest_print_time",
    "--gtest_print_utf8",
    "--gtest_throw_on_failure",
    "--gtest_stack_trace_depth",
    "--gtest_flagfile",
    "--gtest_death_test_style",
    "--gtest_recreate_environments_when_repeating",
    "--gtest_stream_result_to",
    "--gtest_help",
};

// GoogleTest leaves its help words in argv; they are no mistake.
bool is_help_word(std::string_view word) {
  return word == "--help" || word == "-h" || word == "-?" || word == "/?" || word == "--gtest_help";
}

// argv without the help words, for the check of what is left.
std::vector<char*> without_help_words(int argc, char** argv) {
  std::vector<char*> kept;
  for (int at = 0; at < argc; ++at) {
    if (at == 0 || !is_help_word(argv[at])) {
      kept.push_back(argv[at]);
    }
  }
  return kept;
}

// A --gtest_ flag GoogleTest does not know makes it print its help and run
// nothing: such a flag is refused before GoogleTest sees it.
std::optional<std::string> unknown_gtest_flag(int argc, char** argv) {
  for (int at = 1; at < argc; ++at) {
    const std::string_view word = argv[at];
    const std::string_view name = word.substr(0, word.find('='));
    if (name.rfind("--gtest_", 0) == 0 &&
        std::find(kKnownFlags.begin(), kKnownFlags.end(), name) == kKnownFlags.end()) {
      char* alone[] = {argv[0], argv[at]};
      return vesk_suite::leftover_argument_refusal(2, alone, kKnownFlags);
    }
  }
  return std::nullopt;
}

bool asks_for(int argc, char** argv, std::initializer_list<std::string_view> flags) {
  for (int at = 1; at < argc; ++at) {
    for (std::string_view flag : flags) {
      if (argv[at] == flag) {
        return true;
      }
    }
  }
  return false;
}

void print_help() {
  const std::optional<std::string> built_in = vesk_suite::resolved_built_in(vesk_cli_bin_path);
  std::printf(
      "The conformance suite for vesk.\n\n"
      "  --vesk-bin=PATH\n"
      "      Test the vesk at PATH instead of %s; a relative PATH is\n"
      "      taken from the working directory. The environment variable\n"
      "      VESK_CLI_BIN does the same; this flag wins over it.\n"
      "  --vesk-wrapper=COMMAND\n"
      "      Start every run of the tool as COMMAND TOOL ARGS... (valgrind, strace,\n"
      "      an emulator). COMMAND is split into words on spaces and tabs; '...' and\n"
      "      \"...\" quote, a backslash keeps the next character; no shell. Also\n"
      "      VESK_CLI_WRAPPER; this flag wins over it, and an empty one means none.\n"
      "  --known-failures=FILE\n"
      "      Tests listed in FILE must fail exactly as listed; they do not fail the\n"
      "      run then, but a listed test that passes or fails otherwise does. Also\n"
      "      VESK_KNOWN_FAILURES (for ctest's runs); this flag wins over it.\n"
      "  --write-known-failures=FILE\n"
      "      Bring FILE up to date with this run, in the same form: a line for\n"
      "      each test that failed, none for one that passed; lines of tests that\n"
      "      did not run stay as they are. Also VESK_WRITE_KNOWN_FAILURES.\n"
      "  --vesk-timeout=SECONDS\n"
      "      End a run of the tool, with every process left in its process group,\n"
      "      that takes longer than SECONDS (default 60), and fail its test. Also\n"
      "      VESK_CLI_TIMEOUT; this flag wins over it.\n"
      "  --version\n"
      "      Print the suite's version.\n"
      "Any other option or argument, but GoogleTest's own (below), is refused\n"
      "(exit 2), naming the option it is closest to, before any test runs.\n"
      "Environment: VESK_KEEP_HOME=1 keeps the home of each failing test (named\n"
      "in its transcript); homes are made under TMPDIR. See native_vesk(1).\n\n",
      built_in ? (built_in->empty() ? "(none in this build)" : built_in->c_str())
               : vesk_cli_bin_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_for(argc, argv, {"--version"})) {
    std::printf("native_vesk %s\n", VESK_PROJECT_VERSION);
    return 0;
  }
  const std::string program = vesk_suite::program_name(argv);
  std::optional<std::string> write_known_to;
  const bool runs_no_test = asks_for(argc, argv, {"--help", "-h", "-?", "--gtest_help"}) ||
                            asks_for(argc, argv, {"--gtest_list_tests"});
  if (asks_for(argc, argv, {"--help", "-h", "-?", "--gtest_help"})) {
    print_help();
    // GoogleTest takes only --help for its own help; given -h or -? it would
    // run every test, with no tool chosen.
    static char gtest_help[] = "--help";
    for (int at = 1; at < argc; ++at) {
      if (is_help_word(argv[at])) {
        argv[at] = gtest_help;
      }
    }
  }
  if (runs_no_test) {
    // Nothing runs a tool, so none need be given.
    vesk_suite::drop_tool_flags(argc, argv);
    for (std::string_view flag :
         {kKnownFailuresFlag, kWriteKnownFailuresFlag, kConfiguredKnownFailuresFlag,
          kConfiguredWriteKnownFailuresFlag, kTimeoutFlag}) {
      vesk_suite::take_flag(argc, argv, flag);
    }
  } else if (std::optional<vesk_suite::ToolChoice> choice =
                 vesk_suite::choose_tool(argc, argv, vesk_cli_bin_path)) {
    TOOL_CHOICE = std::move(*choice);
    if (!prepare_known_failures(argc, argv, write_known_to) || !choose_bound(argc, argv)) {
      return 2;
    }
  } else {
    return 2;
  }
  if (const std::optional<std::string> refusal = unknown_gtest_flag(argc, argv)) {
    vesk_suite::refuse(program, *refusal);
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  std::vector<char*> left = without_help_words(argc, argv);
  if (const std::optional<std::string> refusal = vesk_suite::leftover_argument_refusal(
          static_cast<int>(left.size()), left.data(), kKnownFlags)) {
    vesk_suite::refuse(program, *refusal);
    return 2;
  }
  if (!runs_no_test) {
    vesk_suite::announce(TOOL_CHOICE, program);
  }
  for (std::size_t index = 0; index < TEST_LIST.size(); ++index) {
    const TestEntry& entry = TEST_LIST[index];
    Outcome& outcome = OUTCOMES[index];
    testing::RegisterTest(
        "native_vesk", std::string(entry.name).c_str(), nullptr, nullptr, entry.source_file.data(),
        static_cast<int>(entry.start_line),
        [&entry, &outcome]() -> ListedTest* { return new ListedTest(entry, outcome); });
  }
  int status = RUN_ALL_TESTS();
  if (!runs_no_test) {
    print_summary();
  }
  if (write_known_to && !write_known_failures(*write_known_to, program)) {
    status = status == 0 ? 1 : status;
  }
  return status;
}
