// A stand-in for the vesk tool, for the conformance suite's self-tests.
//
// Perches are directories under $NBX_HOME/veskery, messages are files in a
// perch's inbox, and a poll looks at its inbox every few milliseconds. By
// default it keeps the contract the suite checks. VESK_STANDIN_MODE switches on
// one fault or one tolerated variation; VESK_STANDIN_TRACE names a file that
// gets a line per run and per scaffolding check, for the runner to read.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "standin_text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A run has exactly one of these, read through mode_, so no two variations meet and the order of
// tests on mode_ within a method rarely matters. The methods below compare mode_ at the point
// where behaviour should differ. A new value also needs a row in kModes, since that table is the
// only way main finds a mode.
enum class Mode {
  Correct,
  // Exit codes.
  FailureExit2,    // every failure ends with 2 instead of 1
  SuccessExit1,    // every success ends with 1 instead of 0
  KilledBySignal,  // every run does its work, then ends by SIGKILL
  // Status tokens and files.
  TokensLowercase,
  TokensMissing,      // "done" in place of each token
  ListPrintsNewline,  // "list" writes a lone "\n" to stdout
  SetupWithoutReady,
  ReadyIsDirectory,  // tolerated: the marker is a directory
  SenderMustExist,   // "deliver" refuses a sender that was never set up
  ReplyNoMessages,   // tolerated: "reply" always reports NO_MESSAGES
  // Polls.
  PollDropsHeld,            // a poll consumes held messages without printing them
  PollMarkerOnly,           // tolerated: only "__REPLY_TO__:FROM" per message
  PollEndsOnDeferred,       // a deferred message wakes the poll
  PollPrintsDeferredEarly,  // a deferred message is printed at once, the poll keeps waiting
  PollExit3AfterWake,
  PollKilledAfterWake,
  PollStaysAfterPrinting,  // prints on wake, then never ends
  PollDropsDeferred,       // on wake, prints only the waking messages
  PollDropsWaking,         // on wake, prints only the deferred messages
  PollInvalidUtf8Line,     // a line that is not UTF-8 follows the first message
  PollStartsLate,          // a poll waits 2 s before it does anything
  PollFloodsStderr,        // tolerated: a poll writes 1 MiB to stderr once it is set up
  CrlfLineEnds,            // tolerated: every line ends in "\r\n"
  // Sessions.
  ResumeNamesWorkers,
  ResumeSkipsDeadPid,
  SessionFailsWithoutRoot,
  // Identity.
  NoSendHint,
  LonePerchIsSender,
  TrueIsPerchId,
  TargetCheckedFirst,  // reports the missing target before resolving the own perch
  // Usage texts.
  UsageInStderr,
  LowercaseUsageInStderr,
  // Output and input, tolerated.
  NoisyOutput,           // log lines and invalid UTF-8 around every output
  BigOutputBeforeStdin,  // 1 MiB to each stream before a body is read
  IgnoresStdin,          // input closed unread at start; bodies are empty
  // Scaffolding checks.
  CheckHomeFiles,
  CheckClosedStdin,
  CheckSessionId,
  RemoveSelfAfterReply,  // the executable deletes itself at the end of "reply"
  CheckAbsoluteHome,     // refuses a HOME, USERPROFILE or NBX_HOME that is not absolute
  // Failures to diagnose.
  BrokenEveryCommand,    // every command prints a line to each stream and exits 3
  HoldsOutputAfterExit,  // "list" and "poll" leave a child holding their output for minutes
  HoldsOutputBriefly,    // tolerated: the same child lets go after 2 s
};

// Ties the text expected in the mode variable to its enum value; main compares the whole name,
// case included.
struct ModeName {
  std::string_view name;
  Mode mode;
};

// The empty name stands for Correct because environment() returns an empty string for an unset
// variable, so a run without any mode set matches the first row. A name found in no row makes main
// stop with the failed-check exit code.
constexpr ModeName kModes[] = {
    {"", Mode::Correct},
    {"failure_exit_2", Mode::FailureExit2},
    {"success_exit_1", Mode::SuccessExit1},
    {"killed_by_signal", Mode::KilledBySignal},
    {"tokens_lowercase", Mode::TokensLowercase},
    {"tokens_missing", Mode::TokensMissing},
    {"list_prints_newline", Mode::ListPrintsNewline},
    {"setup_without_ready", Mode::SetupWithoutReady},
    {"ready_is_directory", Mode::ReadyIsDirectory},
    {"sender_must_exist", Mode::SenderMustExist},
    {"reply_no_messages", Mode::ReplyNoMessages},
    {"poll_drops_held", Mode::PollDropsHeld},
    {"poll_marker_only", Mode::PollMarkerOnly},
    {"poll_ends_on_deferred", Mode::PollEndsOnDeferred},
    {"poll_prints_deferred_early", Mode::PollPrintsDeferredEarly},
    {"poll_exit_3_after_wake", Mode::PollExit3AfterWake},
    {"poll_killed_after_wake", Mode::PollKilledAfterWake},
    {"poll_stays_after_printing", Mode::PollStaysAfterPrinting},
    {"poll_drops_deferred", Mode::PollDropsDeferred},
    {"poll_drops_waking", Mode::PollDropsWaking},
    {"poll_invalid_utf8_line", Mode::PollInvalidUtf8Line},
    {"poll_starts_late", Mode::PollStartsLate},
    {"poll_floods_stderr", Mode::PollFloodsStderr},
    {"crlf_line_ends", Mode::CrlfLineEnds},
    {"resume_names_workers", Mode::ResumeNamesWorkers},
    {"resume_skips_dead_pid", Mode::ResumeSkipsDeadPid},
    {"session_fails_without_root", Mode::SessionFailsWithoutRoot},
    {"no_send_hint", Mode::NoSendHint},
    {"lone_perch_is_sender", Mode::LonePerchIsSender},
    {"true_is_perch_id", Mode::TrueIsPerchId},
    {"target_checked_first", Mode::TargetCheckedFirst},
    {"usage_in_stderr", Mode::UsageInStderr},
    {"lowercase_usage_in_stderr", Mode::LowercaseUsageInStderr},
    {"noisy_output", Mode::NoisyOutput},
    {"big_output_before_stdin", Mode::BigOutputBeforeStdin},
    {"ignores_stdin", Mode::IgnoresStdin},
    {"check_home_files", Mode::CheckHomeFiles},
    {"check_closed_stdin", Mode::CheckClosedStdin},
    {"check_session_id", Mode::CheckSessionId},
    {"remove_self_after_reply", Mode::RemoveSelfAfterReply},
    {"check_absolute_home", Mode::CheckAbsoluteHome},
    {"broken_every_command", Mode::BrokenEveryCommand},
    {"holds_output_after_exit", Mode::HoldsOutputAfterExit},
    {"holds_output_briefly", Mode::HoldsOutputBriefly},
};

// Longer than any test waits, so a poll nobody reaps still goes away.
constexpr auto kPollGiveUp = 30s;
// The pause between two looks at the inbox, so a waiting poll notices a message, or the removal of
// its perch, about this long after it happens.
constexpr auto kPollInterval = 5ms;
// Only bounds the wait when the input wrongly stays open.
constexpr int kStdinEndWaitMs = 5000;
constexpr std::size_t kBigOutputBytes = 1 << 20;
constexpr auto kLongHold = 120s;
constexpr auto kBriefHold = 2s;
// Well past the half second the poll tests give a poll to set up.
constexpr auto kLateStart = 2s;

// Folds "unset" and "set but empty" into an empty string. The null test is needed because building
// a std::string from a null pointer is undefined. Use has_environment where the two cases must be
// told apart, as check_session_id does.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool has_environment(const char* name) {
  return std::getenv(name) != nullptr;
}

// Goes straight to the descriptor with no buffer in this process, so bytes already written survive
// a SIGKILL raised just afterwards. A short write is continued from where it stopped: if 4096 of
// 10000 bytes were taken, the next round offers the remaining 5904.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nobody reads any more; nothing better to do
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// One short append per line, so lines of runs going on at once do not mix.
void append_trace(std::string line) {
  // Without the trace variable, tracing is off and costs nothing more. A file that cannot be
  // opened is passed over as well, so tracing never changes how a run ends.
  const std::string path = environment(standin::kTraceVariable.data());
  if (path.empty()) {
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  // The newline joins the text before the write so that line and end go out in one call. Two calls
  // would let another process's line land between them, even with O_APPEND.
  line += '\n';
  write_all(fd, line);
  ::close(fd);
}

// A missing or unreadable file gives an empty string rather than an error. Callers build on that:
// an absent settings file fails the comparison in check_home_files, and an absent info.json fails
// to parse in session_resume and is skipped.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is closed when the function returns, so post can
// rename the file afterwards knowing that nothing is still buffered.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Changes only ASCII letters, so the result does not depend on the locale and the bytes of UTF-8
// sequences stay as they are. Applied to a whole status token, it lowers the id too: "READY:Ann"
// becomes "ready:ann".
std::string to_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// One inbox file as read by inbox(). The path is more than a location: it is the sort key that
// gives arrival order, and the identity by which a poll remembers what it has already shown.
struct Message {
  fs::path file;
  bool deferred = false;
  std::string from;
  std::string body;
};

class Tool {
 public:
  // The arguments must hold at least the command name, because command() takes the first element
  // without a test; main ensures this. An empty NBX_HOME counts as unset, and the state root is
  // then .nbx under HOME.
  Tool(Mode mode, std::string program, std::vector<std::string> arguments)
      : mode_(mode), program_(std::move(program)), arguments_(std::move(arguments)) {
    const std::string nbx_home = environment("NBX_HOME");
    root_ = nbx_home.empty() ? fs::path(environment("HOME")) / ".nbx" : fs::path(nbx_home);
  }

  // The order matters. The trace line comes first, so that even a run that fails a check or is
  // broken on purpose is recorded. Input is replaced before anything could read it, and the checks
  // run before a command changes any state. Control does not come back: each command ends the
  // process itself.
  [[noreturn]] void run() {
    append_trace(std::string(standin::kTraceRun) + std::to_string(getpid()) + joined_arguments());
    if (mode_ == Mode::IgnoresStdin) {
      // Closed before the suite may even have written: its write can fail.
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::close(null);
    }
    run_checks();
    if (mode_ == Mode::BrokenEveryCommand) {
      write_all(STDOUT_FILENO, "BROKEN-STDOUT\n");
      write_all(STDERR_FILENO, "BROKEN-STDERR\n");
      std::exit(3);
    }
    if (mode_ == Mode::NoisyOutput) {
      write_all(STDERR_FILENO, "\xFF\xFE[vesk] log: starting\n");
      // The stdout of "list" is one bare id per line, so a log line there would read as one more
      // perch. That command gets its noise on stderr only, here and in finish.
      if (command() != "list") {
        say(STDOUT_FILENO, "[vesk] log: " + command() + " starting\n");
      }
    }
    dispatch();
  }

 private:
  // ---- Output -------------------------------------------------------------

  void say(int fd, std::string_view text) {
    if (mode_ != Mode::CrlfLineEnds) {
      write_all(fd, text);
      return;
    }
    std::string converted;
    for (char c : text) {
      if (c == '\n') {
        converted += '\r';
      }
      converted += c;
    }
    write_all(fd, converted);
  }

  // Status tokens go to stderr, which leaves stdout to ids and messages. The mode may rewrite the
  // token, and the line end is added after that, so every variation is still one complete line.
  void status(std::string token) {
    if (mode_ == Mode::TokensLowercase) {
      token = to_lower(std::move(token));
    } else if (mode_ == Mode::TokensMissing) {
      token = standin::kTokenReplacement;
    } else if (mode_ == Mode::NoisyOutput) {
      // A cut-off sequence right before and a lone lead byte right after.
      token = "[vesk] status \xE2\x82" + token + " \xC3(ok)";
    }
    say(STDERR_FILENO, token + "\n");
  }

  // Like a daemon that forgot to detach its streams: a child keeps standard
  // output and error open after the tool has exited, until `hold` has passed
  // or the home is gone.
  void leave_output_held(std::chrono::seconds hold) {
    // The parent returns at once and exits as usual. Only the child runs the rest, and it inherits
    // both output descriptors, so a reader waiting for end of file keeps waiting although the tool
    // itself has ended.
    if (::fork() != 0) {
      return;  // the tool goes on to exit; a failed fork holds nothing
    }
    ::close(STDIN_FILENO);
    // The child records its own pid with the same prefix as a normal run, so the trace names this
    // process as well as its parent.
    append_trace(std::string(standin::kTraceRun) + std::to_string(getpid()) +
                 " (holding the output of" + joined_arguments() + ")");
    const fs::path home = environment("HOME");
    const auto until = std::chrono::steady_clock::now() + hold;
    std::error_code error;
    // Looking for the home every 50 ms lets the child end early once the directory is removed,
    // instead of lasting the full hold. An error from exists() also counts as gone.
    while (std::chrono::steady_clock::now() < until && fs::exists(home, error)) {
      std::this_thread::sleep_for(50ms);
    }
    ::_exit(0);
  }

  // The common end of the commands, where modes that alter the exit apply. Only codes 0 and 1 are
  // remapped: a usage error keeps 2 and a poll timeout keeps 4 in every mode that reaches the
  // final exit. A path that calls std::exit itself, such as check_failed, bypasses all of this.
  [[noreturn]] void finish(int code) {
    // The child is forked before the closing noise and the exit, while both streams are still open
    // to be inherited.
    if ((mode_ == Mode::HoldsOutputAfterExit || mode_ == Mode::HoldsOutputBriefly) &&
        (command() == "list" || command() == "poll")) {
      leave_output_held(mode_ == Mode::HoldsOutputAfterExit ? kLongHold : kBriefHold);
    }
    if (mode_ == Mode::NoisyOutput) {
      if (command() != "list") {
        write_all(STDOUT_FILENO, "[vesk] log: done \xFF\n");
      }
      write_all(STDERR_FILENO, "[vesk] log: exiting\xC0\n");
    }
    if (mode_ == Mode::FailureExit2 && code == 1) {
      code = 2;
    } else if (mode_ == Mode::SuccessExit1 && code == 0) {
      // SIGKILL cannot be caught or ignored, so the exit below is not reached. By now the
      // command's work is done and its output written.
      code = 1;
    } else if (mode_ == Mode::KilledBySignal) {
      ::raise(SIGKILL);
    }
    std::exit(code);
  }

  // Used for an unknown command, a missing argument and a wrong argument count alike. It ends with
  // 2, which sets these apart from the failures that end with 1.
  [[noreturn]] void usage_error() {
    say(STDERR_FILENO,
        "Usage: vesk <list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|"
        "reboot|live> ...\n");
    finish(2);
  }

  // Each argument is preceded by a space, so the text can be appended directly after a pid or a
  // word: "send a b" gives " send a b".
  std::string joined_arguments() const {
    std::string text;
    for (const std::string& argument : arguments_) {
      text += ' ';
      text += argument;
    }
    return text;
  }

  // ---- Scaffolding checks ---------------------------------------------------

  [[noreturn]] void check_failed(std::string_view check, const std::string& detail) {
    append_trace(std::string(standin::kTraceMismatch) + std::string(check) + ": " + detail +
                 " (vesk" + joined_arguments() + ")");
    write_all(STDERR_FILENO,
              std::string(standin::kCheckFailed) + std::string(check) + ": " + detail + "\n");
    std::exit(standin::kCheckFailedExitCode);
  }

  void check_passed(std::string_view check) {
    append_trace(std::string(standin::kTraceOk) + std::string(check));
  }

  // A failed check ends the process here, before dispatch. Commands that read a body are left out
  // of the closed-input check because its probe reads one byte, which would be missing from the
  // body.
  void run_checks() {
    if (mode_ == Mode::CheckHomeFiles) {
      check_home_files();
    } else if (mode_ == Mode::CheckClosedStdin && !reads_body() && command() != "poll") {
      check_closed_stdin();
    } else if (mode_ == Mode::CheckSessionId) {
      check_session_id();
    } else if (mode_ == Mode::CheckAbsoluteHome) {
      check_absolute_home();
    }
  }

  void check_absolute_home() {
    constexpr std::string_view kCheck = "absolute home";
    for (const char* name : {"HOME", "USERPROFILE", "NBX_HOME"}) {
      // An unset variable arrives as an empty path, which is not absolute, so it is refused just
      // like a relative one.
      if (!fs::path(environment(name)).is_absolute()) {
        check_failed(kCheck, std::string(name) + " is not absolute: " + environment(name));
      }
    }
    check_passed(kCheck);
  }

  void check_home_files() {
    constexpr std::string_view kCheck = "home files";
    const fs::path home = environment("HOME");
    // The comparison is on exact text: with HOME=/tmp/h, USERPROFILE must be /tmp/h and NBX_HOME
    // must be /tmp/h/.nbx. A trailing slash or another spelling of the same directory fails.
    if (environment("USERPROFILE") != home.string() ||
        environment("NBX_HOME") != (home / ".nbx").string()) {
      check_failed(kCheck, "HOME, USERPROFILE and NBX_HOME disagree");
    }
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(home, error)) {
      const std::string name = entry.path().filename().string();
      // The .nbx directory is permitted but not required, since it may not exist until a first
      // command creates it. The .claude directory is required by the listing below.
      if (name != ".claude" && name != ".nbx") {
        check_failed(kCheck, "unexpected " + name + " in the home");
      }
    }
    std::set<std::string> settings_files;
    for (const fs::directory_entry& entry : fs::directory_iterator(home / ".claude", error)) {
      if (!entry.is_regular_file()) {
        check_failed(kCheck, entry.path().filename().string() + " is not a file");
      }
      settings_files.insert(entry.path().filename().string());
    }
    // Here the error code is that of opening .claude, because constructing the second iterator
    // overwrote the earlier value. A missing directory yields an empty loop and an error, and
    // fails here rather than passing unnoticed.
    if (error || settings_files != std::set<std::string>{"settings.json", "LIVE_AGENT_IDS.json"}) {
      check_failed(kCheck, ".claude does not hold exactly the two settings files");
    }
    // The expected path is the one this process was started by, with forward slashes. The file is
    // compared byte for byte, not as JSON: for /b/vesk it must read
    // {"env":{"VESK":"/b/vesk","LIVE":"/b/vesk live"},"hooks":{}}, so even an extra space or a
    // final newline is a mismatch.
    std::string path = program_;
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string settings =
        R"({"env":{"VESK":")" + path + R"(","LIVE":")" + path + R"( live"},"hooks":{}})";
    if (read_file(home / ".claude" / "settings.json") != settings) {
      check_failed(kCheck, "settings.json is not " + settings);
    }
    if (read_file(home / ".claude" / "LIVE_AGENT_IDS.json") != R"({"ids":[],"last_used":""})") {
      check_failed(kCheck, "LIVE_AGENT_IDS.json differs");
    }
    check_passed(kCheck);
  }

  // Expects input that is open but already at its end, such as /dev/null or a pipe whose writer
  // has closed. Waiting with poll first turns an input that is left open into a reported mismatch
  // instead of a hang in read.
  void check_closed_stdin() {
    constexpr std::string_view kCheck = "closed stdin";
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, kStdinEndWaitMs);
    if (ready == 0) {
      check_failed(kCheck, "standard input did not end");
    }
    // A closed descriptor does not make poll fail; it returns at once with POLLNVAL set, so both
    // signs have to be tested.
    if (ready < 0 || (input.revents & POLLNVAL) != 0) {
      check_failed(kCheck, "standard input is not open");
    }
    char byte = 0;
    const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
    // Zero from read means end of input. A positive count means that someone sent data to a
    // command that takes none.
    if (count != 0) {
      check_failed(kCheck, count > 0 ? "standard input held bytes" : "standard input unreadable");
    }
    check_passed(kCheck);
  }

  // The suite removes VESK_SESSION_ID exactly for the runs that must resolve
  // the own perch: every `live` run, and deliver, reply, send and reboot
  // without their own id.
  void check_session_id() {
    constexpr std::string_view kCheck = "session id";
    // Counts what follows the command name: "deliver T" has 1, so the variable must be absent,
    // while "deliver T ME" has 2 and the variable must be present and not empty.
    const std::size_t positional = arguments_.size() - 1;
    const bool removed = command() == "live" || command() == "reboot" ||
                         ((command() == "deliver" || command() == "reply" || command() == "send") &&
                          positional == 1);
    if (removed && has_environment("VESK_SESSION_ID")) {
      check_failed(kCheck, "VESK_SESSION_ID reached a run that removes it");
    }
    if (!removed && environment("VESK_SESSION_ID").empty()) {
      check_failed(kCheck, "VESK_SESSION_ID did not reach the run");
    }
    check_passed(kCheck);
  }

  // ---- State ----------------------------------------------------------------

  fs::path veskery() const { return root_ / "veskery"; }
  // Only joins the path; it does not look at the id or the disk. Commands that need an existing
  // perch ask is_perch first.
  fs::path perch(const std::string& id) const { return veskery() / id; }

  // The inbox directory is what makes a perch, so a directory without one is not counted. Ids such
  // as "..", "" or "a/b" are refused because they would lead to something other than a direct
  // child of the veskery directory.
  bool is_perch(const std::string& id) const {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
      return false;
    }
    std::error_code error;
    return fs::is_directory(perch(id) / "inbox", error);
  }

  // The iterator's order is unspecified, so the ids are sorted to give "list" and "session-resume"
  // a stable output. A state root that does not exist yet gives an empty result, not an error.
  std::vector<std::string> perch_ids() const {
    std::vector<std::string> ids;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(veskery(), error)) {
      if (is_perch(entry.path().filename().string())) {
        ids.push_back(entry.path().filename().string());
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The marker is written last: whoever sees "ready" can count on the inbox and the record being
  // there. An existing perch keeps its held messages and gets a new record. The pid is that of
  // this process, which for "setup" ends right away and for "poll --setup" lives as long as the
  // poll.
  void create_perch(const std::string& id) {
    fs::create_directories(perch(id) / "inbox");
    const nlohmann::json record = {
        {"vesk_id", id},
        {"pid", getpid()},
        {"mode", "listen"},
        {"started", "2026-01-01T00:00:00Z"},
        {"session_id", environment("VESK_SESSION_ID")},
        {"state", "listener"},
    };
    write_file(perch(id) / "info.json", record.dump());
    if (mode_ == Mode::ReadyIsDirectory) {
      fs::create_directories(perch(id) / "ready");
    } else if (mode_ != Mode::SetupWithoutReady) {
      write_file(perch(id) / "ready", "");
    }
  }

  // Named by arrival, so that sorting the names keeps the order of sending.
  void post(const std::string& target, const std::string& from, std::string_view body,
            bool deferred) {
    const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::ostringstream name;
    // The width of 20 applies to the stamp only. Zero padding makes text order equal number order:
    // 1700000000000000000 becomes "01700000000000000000". The pid separates processes that read
    // the same time, and the ending is how inbox() recognises a deferred message.
    name << std::setfill('0') << std::setw(20) << stamp << '-' << getpid()
         << (deferred ? ".deferred" : ".msg");
    const fs::path inbox = perch(target) / "inbox";
    // Written under a hidden name first: a poll never reads half a message.
    const fs::path hidden = inbox / ("." + name.str());
    // The sender takes the first line and the body the rest, which is how inbox() splits them
    // again. The rename stays within one directory, so the message appears under its final name in
    // a single step.
    write_file(hidden, from + "\n" + std::string(body));
    fs::rename(hidden, inbox / name.str());
  }

  // Takes a snapshot and removes nothing; consuming messages is left to the poll. Names with a
  // leading dot are skipped because post may still be writing them.
  std::vector<Message> inbox(const std::string& id) const {
    std::vector<Message> messages;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(perch(id) / "inbox", error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) {
        continue;
      }
      const std::string content = read_file(entry.path());
      const std::size_t line_end = content.find('\n');
      Message message;
      message.file = entry.path();
      message.deferred = name.ends_with(".deferred");
      // "ann\nhi\n" gives the sender "ann" and the body "hi\n". Without any newline the whole
      // content is the sender and the body stays empty.
      message.from = content.substr(0, line_end);
      message.body = line_end == std::string::npos ? "" : content.substr(line_end + 1);
      messages.push_back(std::move(message));
    }
    std::sort(messages.begin(), messages.end(),
              [](const Message& a, const Message& b) { return a.file < b.file; });
    return messages;
  }

  // Reads to end of input, so the caller must close its end before the command can go on. A read
  // error ends the body like end of input does, with what has arrived so far.
  std::string read_body() {
    if (mode_ == Mode::BigOutputBeforeStdin) {
      const std::string filler_line(63, '.');
      std::string filler;
      filler.reserve(kBigOutputBytes);
      // Lines of 64 bytes fill the 1 MiB exactly, in 16384 rounds. That is more than a pipe holds
      // by default, so a caller that sends the body before it starts to read output would block
      // against this write.
      while (filler.size() < kBigOutputBytes) {
        filler += filler_line;
        filler += '\n';
      }
      write_all(STDOUT_FILENO, filler);
      write_all(STDERR_FILENO, filler);
    }
    std::string body;
    char buffer[4096];
    while (true) {
      const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        return body;
      }
      body.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // ---- Commands -------------------------------------------------------------

  const std::string& command() const { return arguments_.front(); }
  // Index 0 is the command itself. A missing argument compares unequal to any text, so callers can
  // write argument(2) == "--setup" without testing for presence first.
  std::optional<std::string> argument(std::size_t index) const {
    if (index < arguments_.size()) {
      return arguments_[index];
    }
    return std::nullopt;
  }

  bool reads_body() const {
    return command() == "deliver" || command() == "send" || command() == "reply" ||
           (command() == "live" && argument(1) == "commune");
  }

  // Every command method ends the process, so usage_error is reached only when no branch was
  // taken. A known command without its required argument falls through to it too: "setup" alone is
  // a usage error.
  [[noreturn]] void dispatch() {
    const std::string& name = command();
    if (name == "list") {
      list();
    } else if (name == "setup" && argument(1)) {
      setup(*argument(1));
    } else if (name == "stop" && argument(1)) {
      stop(*argument(1));
    } else if (name == "deliver" || name == "send") {
      send(name == "deliver");
    } else if (name == "reply" && argument(1)) {
      reply(*argument(1), argument(2));
    } else if (name == "poll" && argument(1)) {
      poll_inbox(*argument(1), argument(2) == "--setup");
    } else if (name == "session-resume") {
      session_resume();
    } else if (name == "cleanup-session") {
      cleanup_session();
    } else if (name == "reboot") {
      reboot(argument(1));
    } else if (name == "live") {
      live();
    }
    usage_error();
  }

  // No perches is still a success: the notice goes to stderr, stdout stays empty and the code is
  // 0.
  [[noreturn]] void list() {
    if (mode_ == Mode::ListPrintsNewline) {
      say(STDOUT_FILENO, "\n");
    }
    const std::vector<std::string> ids = perch_ids();
    if (ids.empty()) {
      status("No vesks.");
    }
    for (const std::string& id : ids) {
      say(STDOUT_FILENO, id + "\n");
    }
    finish(0);
  }

  [[noreturn]] void setup(const std::string& id) {
    create_perch(id);
    status("READY:" + id);
    finish(0);
  }

  // Stopping is idempotent: an id that names no perch still reports STOPPED and ends with 0. The
  // is_perch test also keeps remove_all from following an id such as "..". A poll waiting on a
  // removed perch notices that its inbox is gone and ends with 0.
  [[noreturn]] void stop(const std::string& id) {
    std::error_code ignored;
    if (id == "--all") {
      for (const std::string& each : perch_ids()) {
        fs::remove_all(perch(each), ignored);
      }
      status("STOPPED:all");
    } else {
      if (is_perch(id)) {
        fs::remove_all(perch(id), ignored);
      }
      status("STOPPED:" + id);
    }
    finish(0);
  }

  // The id from the environment is returned as it stands, without asking whether such a perch
  // exists. Callers that need a real perch test it with is_perch themselves.
  std::optional<std::string> own_perch() const {
    if (const std::string id = environment("VESK_SESSION_ID"); !id.empty()) {
      return id;
    }
    if (mode_ == Mode::LonePerchIsSender) {
      if (const std::vector<std::string> ids = perch_ids(); ids.size() == 1) {
        return ids.front();
      }
    }
    return std::nullopt;
  }

  // Only "deliver" asks for the extra hint; "send", "reply", "reboot" and "live" pass false.
  [[noreturn]] void resolution_failure(bool hint_send) {
    say(STDERR_FILENO, standin::kResolutionError);
    if (hint_send && mode_ != Mode::NoSendHint) {
      say(STDERR_FILENO, standin::kSendHint);
    }
    finish(1);
  }

  [[noreturn]] void no_perch(const std::string& id) {
    status("NO_PERCH:" + id);
    finish(1);
  }

  // "deliver TARGET [FROM]" and "send TARGET [FROM] [--deferred]".
  [[noreturn]] void send(bool is_deliver) {
    std::vector<std::string> positional;
    bool deferred = false;
    for (std::size_t index = 1; index < arguments_.size(); ++index) {
      // The flag may stand anywhere after the command: "send T --deferred ME" leaves T and ME as
      // positional. For "deliver" the same word is an ordinary argument and would be taken as the
      // sender.
      if (arguments_[index] == "--deferred" && !is_deliver) {
        deferred = true;
      } else {
        positional.push_back(arguments_[index]);
      }
    }
    if (positional.empty() || positional.size() > 2) {
      usage_error();
    }
    const std::string& target = positional[0];
    if (mode_ == Mode::TargetCheckedFirst && !is_perch(target)) {
      no_perch(target);
    }
    std::optional<std::string> from =
        positional.size() == 2 ? std::optional(positional[1]) : own_perch();
    if (!from) {
      resolution_failure(is_deliver);
    }
    if (!is_perch(target)) {
      no_perch(target);
    }
    if (mode_ == Mode::SenderMustExist && !is_perch(*from)) {
      no_perch(*from);
    }
    post(target, *from, read_body(), deferred);
    status("SENT:" + target);
    finish(0);
  }

  // "reply TARGET [MY_ID]": answers the latest message from TARGET.
  [[noreturn]] void reply(const std::string& target, std::optional<std::string> own) {
    if (mode_ == Mode::TargetCheckedFirst && !is_perch(target)) {
      no_perch(target);
    }
    if (!own) {
      own = own_perch();
    }
    if (!own) {
      resolution_failure(false);
    }
    if (!is_perch(target)) {
      no_perch(target);
    }
    if (!is_perch(*own)) {
      no_perch(*own);
    }
    const std::string body = read_body();
    const std::vector<Message> messages = inbox(*own);
    const bool answered =
        std::any_of(messages.begin(), messages.end(),
                    [&](const Message& message) { return message.from == target; });
    if (answered && mode_ != Mode::ReplyNoMessages) {
      post(target, *own, body, false);
      status("REPLIED:" + target);
    } else {
      status("NO_MESSAGES:" + *own);
    }
    // The directory name is a guard: only a copy placed in the removable directory deletes itself,
    // so an executable shared by other runs is left alone.
    if (mode_ == Mode::RemoveSelfAfterReply &&
        fs::path(program_).parent_path().filename() == standin::kRemovableDirectory) {
      std::error_code ignored;
      fs::remove(program_, ignored);
    }
    finish(0);
  }

  // Without "--setup" the perch must already exist. From then on the loop ends in one of three
  // ways: the inbox disappears (0), a message wakes it (through deliver_and_end), or the time runs
  // out (4).
  [[noreturn]] void poll_inbox(const std::string& id, bool set_up) {
    if (mode_ == Mode::PollStartsLate) {
      std::this_thread::sleep_for(kLateStart);
    }
    if (set_up) {
      create_perch(id);
      status("READY:" + id);
    } else if (!is_perch(id)) {
      no_perch(id);
    }
    if (mode_ == Mode::PollFloodsStderr) {
      write_all(STDERR_FILENO, std::string(kBigOutputBytes, '.'));
    }
    // Files already printed by PollPrintsDeferredEarly. They stay in the inbox until the poll
    // wakes, so without this set they would be printed on every look and again at the end.
    std::set<fs::path> shown;
    bool first_look = true;
    // Measured from here, after any late start and setup, on a clock that changes to the system
    // time do not affect.
    const auto give_up = std::chrono::steady_clock::now() + kPollGiveUp;
    while (std::chrono::steady_clock::now() < give_up) {
      std::error_code error;
      if (!fs::is_directory(perch(id) / "inbox", error)) {
        finish(0);  // stopped, or the home is gone
      }
      std::vector<Message> messages = inbox(id);
      // Limited to the first look, so only messages that were waiting before the poll are lost;
      // later ones are delivered normally.
      if (first_look && mode_ == Mode::PollDropsHeld && !messages.empty()) {
        for (const Message& message : messages) {
          fs::remove(message.file, error);
        }
        finish(0);
      }
      first_look = false;
      bool wake = false;
      for (const Message& message : messages) {
        if (message.deferred && mode_ == Mode::PollPrintsDeferredEarly &&
            shown.insert(message.file).second) {
          say(STDOUT_FILENO, format(message));
        }
        // Deferred messages alone leave the poll waiting. One ordinary message wakes it, and then
        // the whole snapshot goes out, deferred ones included: with a deferred A and later an
        // ordinary B, nothing happens at A, and B brings both in order.
        wake = wake || !message.deferred || mode_ == Mode::PollEndsOnDeferred;
      }
      if (wake) {
        deliver_and_end(messages, shown);
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    status("TIMEOUT:" + id);
    finish(4);
  }

  // A newline is added only where the body lacks one, so the next marker starts on its own line:
  // body "hi" from ann gives "__REPLY_TO__:ann\nhi\n". An empty body gives a blank line after the
  // marker.
  std::string format(const Message& message) const {
    std::string text = "__REPLY_TO__:" + message.from + "\n";
    if (mode_ != Mode::PollMarkerOnly) {
      text += message.body;
      if (!message.body.ends_with('\n')) {
        text += '\n';
      }
    }
    return text;
  }

  // Gathers all messages into one text before writing it. Each file is removed whether it was
  // printed, dropped by the mode or shown earlier, so the next poll on this perch does not see it
  // again.
  [[noreturn]] void deliver_and_end(const std::vector<Message>& messages,
                                    const std::set<fs::path>& shown) {
    std::string text;
    for (const Message& message : messages) {
      const bool dropped = (message.deferred && mode_ == Mode::PollDropsDeferred) ||
                           (!message.deferred && mode_ == Mode::PollDropsWaking) ||
                           shown.contains(message.file);
      if (!dropped) {
        text += format(message);
        // Comparing addresses picks out the first message of the snapshot. The byte 0xC3 announces
        // a two-byte sequence, but 0x28 is no continuation byte, so the line cannot be decoded as
        // UTF-8.
        if (mode_ == Mode::PollInvalidUtf8Line && &message == &messages.front()) {
          text += "\xC3\x28 cut here\n";
        }
      }
      std::error_code ignored;
      fs::remove(message.file, ignored);
    }
    say(STDOUT_FILENO, text);
    // Leaves without finish, after the messages have been printed and removed, so a caller sees
    // complete output together with a failing code.
    if (mode_ == Mode::PollExit3AfterWake) {
      std::exit(3);
    }
    if (mode_ == Mode::PollKilledAfterWake) {
      ::raise(SIGKILL);
    }
    if (mode_ == Mode::PollStaysAfterPrinting) {
      std::this_thread::sleep_for(kPollGiveUp);
    }
    finish(0);
  }

  // Prints the ids of perches whose record does not say "working"; create_perch writes "listener",
  // so a freshly set up perch is named. Without a state root the output is empty and the code 0,
  // unless the mode asks for a failure.
  [[noreturn]] void session_resume() {
    if (!fs::exists(veskery()) && mode_ == Mode::SessionFailsWithoutRoot) {
      say(STDERR_FILENO, "no state root at " + root_.string() + "\n");
      finish(1);
    }
    for (const std::string& id : perch_ids()) {
      // With exceptions switched off, bad JSON gives a discarded value, which is not an object.
      // The test below therefore covers missing, damaged and non-object records, and must come
      // before value(), which throws on anything but an object.
      const nlohmann::json record =
          nlohmann::json::parse(read_file(perch(id) / "info.json"), nullptr, false);
      if (!record.is_object()) {
        continue;
      }
      if (record.value("state", "") == "working" && mode_ != Mode::ResumeNamesWorkers) {
        continue;
      }
      const int pid = record.value("pid", 0);
      // Signal 0 delivers nothing and only asks whether the process can be signalled. Values of 0
      // and below are ruled out first, because kill takes them as process groups rather than a
      // single process.
      if (mode_ == Mode::ResumeSkipsDeadPid && (pid <= 0 || ::kill(pid, 0) != 0)) {
        continue;
      }
      say(STDOUT_FILENO, id + "\n");
    }
    finish(0);
  }

  // Changes nothing on disk and reports success; only the mode that requires a state root can make
  // it fail.
  [[noreturn]] void cleanup_session() {
    if (!fs::exists(veskery()) && mode_ == Mode::SessionFailsWithoutRoot) {
      say(STDERR_FILENO, "no state root at " + root_.string() + "\n");
      finish(1);
    }
    finish(0);
  }

  // An explicit id wins over the environment. The perch is only looked up and reported; its files
  // stay as they are.
  [[noreturn]] void reboot(std::optional<std::string> id) {
    if (!id) {
      id = own_perch();
    }
    if (!id) {
      resolution_failure(false);
    }
    if (!is_perch(*id)) {
      no_perch(*id);
    }
    status("REBOOTED:" + *id);
    finish(0);
  }

  // "live commune ID|WORD", "live psyche-download [ID]", "live signoff [true|false] [ID]".
  [[noreturn]] void live() {
    // The hint is extra text ahead of the normal work: the command carries on and keeps its usual
    // token and exit code.
    if (mode_ == Mode::UsageInStderr) {
      say(STDERR_FILENO, standin::kUsageHint);
    } else if (mode_ == Mode::LowercaseUsageInStderr) {
      say(STDERR_FILENO, standin::kLowercaseUsageHint);
    }
    const std::optional<std::string> subcommand = argument(1);
    std::optional<std::string> id;
    if (subcommand == "commune" && argument(2)) {
      // Read before the id is resolved, unlike in send, so a commune that then fails has already
      // taken its input.
      const std::string body = read_body();
      // A perch's id addresses it; any other word is a message from the caller.
      id = is_perch(*argument(2)) ? argument(2) : own_perch();
      if (!id) {
        resolution_failure(false);
      }
      if (!is_perch(*id)) {
        no_perch(*id);
      }
      // Sender and target are the same perch, so the message lands in its own inbox and, not being
      // deferred, wakes a poll waiting there.
      post(*id, *id, body, false);
      status("COMMUNED:" + *id);
      finish(0);
    }
    if (subcommand == "psyche-download") {
      id = argument(2);
    } else if (subcommand == "signoff") {
      const std::optional<std::string> first = argument(2);
      // "signoff true ann" takes ann as the id, "signoff ann" does the same, and "signoff true"
      // leaves the id to own_perch. In TrueIsPerchId the word "true" is itself looked up as a
      // perch.
      const bool is_flag = (first == "true" || first == "false") && mode_ != Mode::TrueIsPerchId;
      id = is_flag ? argument(3) : first;
    } else {
      usage_error();
    }
    if (!id) {
      id = own_perch();
    }
    if (!id) {
      resolution_failure(false);
    }
    if (!is_perch(*id)) {
      no_perch(*id);
    }
    // The subcommand is known to be present here, because any other value, or none, ended in
    // usage_error above.
    status((*subcommand == "signoff" ? "SIGNED_OFF:" : "DOWNLOADED:") + *id);
    finish(0);
  }

  Mode mode_;
  // The path the tool was started by, taken from argv[0]. The settings check compares against it
  // and "reply" may delete the file it names.
  std::string program_;
  std::vector<std::string> arguments_;
  // The state root, set once in the constructor; all perch paths are built from it.
  fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode_name = environment(standin::kModeVariable.data());
  const auto known = std::find_if(std::begin(kModes), std::end(kModes),
                                  [&](const ModeName& entry) { return entry.name == mode_name; });
  // An unknown name stops the run instead of falling back to Correct, since a misspelt mode would
  // otherwise look like a tool that behaves. This comes before the argument tests, so it applies
  // to "--version" as well.
  if (known == std::end(kModes)) {
    append_trace(std::string(standin::kTraceMismatch) + "mode: unknown " + mode_name);
    write_all(STDERR_FILENO,
              std::string(standin::kCheckFailed) + "unknown mode " + mode_name + "\n");
    return standin::kCheckFailedExitCode;
  }
  if (argc < 2) {
    write_all(STDERR_FILENO, "Usage: vesk <command> ...\n");
    return 2;
  }
  // Asked for by the suite's summary, outside any test: no trace, no checks.
  if (std::string_view(argv[1]) == "--version") {
    write_all(STDOUT_FILENO, std::string(standin::kVersionLine) + "\n");
    return 0;
  }
  // Leaves out the program name, so the command is element 0. The argc test above guarantees that
  // there is one.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Filesystem calls made without an error code, such as the rename in post, throw on failure.
  // They end here with 1, past finish, so the exit code is not changed by the mode.
  try {
    Tool(known->mode, argv[0], std::move(arguments)).run();
  } catch (const std::exception& error) {
    write_all(STDERR_FILENO, std::string("vesk: ") + error.what() + "\n");
    return 1;
  }
}
