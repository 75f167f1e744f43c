// Runs builds of the conformance suite against the stand-in, one row at a
// time: one selected test (or all of them) with one stand-in mode, and checks
// that the suite passes where the tool may behave so and fails, with exactly
// the text the test gives, where the tool breaks a rule.
//
// Every row also checks what any run must leave behind: the stand-in found
// no scaffolding fault, no stand-in process outlived the suite, and the
// suite's TMPDIR is empty again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proc/process.h"
#include "selftest_paths.h"
#include "standin_text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only stops a hang: above the suite's own 60 s bound on a run of the tool,
// so that a hanging run is reported by the suite first.
constexpr auto kSuiteDeadline = 100s;
// How long a stand-in may take to notice that its home is gone and end.
constexpr auto kLeftoverGrace = 3s;
// Compared with the number of started and of passed tests in rows that select "*", and again after
// the moved install runs. Adding or removing a native_vesk test in the suite means changing this
// number too, or those rows fail on the count alone.
constexpr int kSuiteTestCount = 22;
// Given to the suite only in SessionIdSet rows. The table's check first removes VESK_SESSION_ID
// from the inherited environment, so a value in the caller's shell cannot reach another row.
constexpr std::string_view kSessionId = "selftest-session";

enum class Suite { Standin, Backslash, MissingTool, Vanishing };

// Passes demands exit code 0 and an OK line for each selected test. The other two demand exit code
// 1 and a single failure, and they look that failure up by the row's `tests` string, so such a row
// must select exactly one test by name.
enum class Verdict {
  Passes,
  FailsWith,     // the failure text is exactly `text`
  FailsToStart,  // the failure text is `text`, then the system's reason for a missing file
};

// A row holds one of these, so two special conditions cannot be combined in one row without
// changing this type and the comparisons that read it.
enum class Extra {
  None,
  SessionIdSet,    // VESK_SESSION_ID is set in the suite's environment
  ToolRemoved,     // the tool deleted itself, so the clean-up runs could not start
  KeepHome,        // the suite is asked to keep a failing test's home
  RelativeTmpdir,  // TMPDIR is a relative path
};

// One parameter of SuiteVerdict. The rows are built by position, so the order of the fields
// matters; the trailing fields have default values so that most rows can stop after `text`. A new
// field belongs at the end, with a default.
struct Row {
  std::string name;
  Suite suite;
  std::string mode;
  std::string tests;  // names joined by ':', or "*"
  Verdict verdict;
  // Compared with what precedes the transcript, not with the whole GoogleTest message. A row that
  // passes leaves it empty, because nothing reads it then.
  std::string text;
  Extra extra = Extra::None;
  // How the transcript after the failure text ends, as `masked` shows it.
  std::string transcript_end{};
  // Arguments for the suite beyond the test filter.
  std::vector<std::string> arguments{};
  // A line the transcript must hold, as `masked` shows it.
  std::string transcript_holds{};
};

// GoogleTest finds this overload through the argument's namespace and uses it when it prints a
// parameter. Without it, a failing row would be shown as a dump of the struct's bytes instead of
// its name.
void PrintTo(const Row& row, std::ostream* stream) {
  *stream << row.name;
}

// ---- Texts the suite fails with ----------------------------------------------

std::string exit_code_failure(std::string_view message, int actual, int expected) {
  // An empty message leaves out its line altogether, with no leading newline. For ("setup should
  // exit 0", 1, 0) the result is "setup should exit 0\n  exit code: 1\n   expected: 0"; for ("",
  // 1, 0) it starts directly with the two spaces before "exit code".
  std::string text(message);
  if (!text.empty()) {
    text += '\n';
  }
  // The spacing lines up the two numbers, and there is no newline at the end. Both matter, since
  // FailsWith compares the whole text for equality.
  return text + "  exit code: " + std::to_string(actual) +
         "\n   expected: " + std::to_string(expected);
}

// These three are std::string copies because the table joins them to literals and strings with +,
// which a string_view does not offer there.
const std::string kResolution(standin::kResolutionError);
const std::string kUsageHint(standin::kUsageHint);
const std::string kLowercaseUsageHint(standin::kLowercaseUsageHint);

// Wrappers, as --vesk-wrapper takes them: one that notes each run in the
// stand-in's trace and execs the tool, and one that runs it and then fails.
constexpr std::string_view kWrappedLine = "wrapped";
// The last word, wrapper, becomes $0 of the sh -c script, so "$@" holds the tool and its arguments
// unchanged. The note is written before exec, and exec keeps the process id, so the tool runs in
// the wrapper's place and its exit code is the one the suite sees.
const std::string kExecWrapper =
    "--vesk-wrapper=/bin/sh -c 'echo wrapped >>\"$VESK_STANDIN_TRACE\"; exec \"$@\"' wrapper";
// Without exec the shell stays around the tool and puts its own exit code 1 in place of the
// tool's. The tool's output still goes through, which is why breaking_wrapper_named expects "No
// vesks." next to exit code 1.
const std::string kFailingWrapper = "--vesk-wrapper=/bin/sh -c '\"$@\"; exit 1' wrapper";

// A string_view, so a row has to turn it into a std::string before it can append the usage hint
// and the resolution error to it.
constexpr std::string_view kCommuneUsagePrefix =
    "commune without self_id should not produce the argument parser's usage error, got: ";

// Starts the transcript of the tool's runs that follows every failure text.
constexpr std::string_view kTranscriptStart = "\n\nRuns of vesk in this test, in order (vesk is ";

// Builds the text for a command that ended with code 0 while its output stayed open. `captured`
// goes in as it stands after the semicolon, so each caller writes its own label, such as "stdout
// so far: " or "stdout captured: ".
std::string held_open(std::string_view command, std::string_view captured) {
  return "`" + std::string(command) +
         "` exited (exit code 0) but a process it left running still holds its output open 5 s "
         "later, so the suite stopped reading; " +
         std::string(captured);
}

// ---- The table ----------------------------------------------------------------

Row passes(std::string name, std::string mode, std::string tests, Suite suite = Suite::Standin) {
  return {std::move(name), suite, std::move(mode), std::move(tests), Verdict::Passes, {}};
}

// `test` has to be one test name, not a list joined by ':' and not "*", because the check searches
// the report for the failure of exactly that name.
Row fails(std::string name, std::string mode, std::string test, std::string text) {
  return {std::move(name), Suite::Standin,     std::move(mode),
          std::move(test), Verdict::FailsWith, std::move(text)};
}

// This and the next three functions take a row by value and hand it back with one field set, so
// they can be nested around passes() and fails() in the table. They leave the verdict and the
// failure text alone.
Row with_extra(Row row, Extra extra) {
  row.extra = extra;
  return row;
}

// The arguments follow the test filter and the colour flag on the suite's command line, one
// argument per element. A wrapper command with spaces in it is therefore a single element.
Row with_arguments(Row row, std::vector<std::string> arguments) {
  row.arguments = std::move(arguments);
  return row;
}

// Searched for as a substring of the masked transcript, so it has to be written with the masks,
// for example "+T" for a time. The default empty string is found in any transcript, which switches
// the check off.
Row holding(Row row, std::string transcript_line) {
  row.transcript_holds = std::move(transcript_line);
  return row;
}

// Compared with the end of the masked transcript. A text that begins at "Runs of vesk" pins down
// the whole transcript, one that begins at "[1]" leaves the heading free, and the default empty
// string accepts any ending.
Row with_transcript(Row row, std::string transcript_end) {
  row.transcript_end = std::move(transcript_end);
  return row;
}

Row fails_to_start(std::string name, std::string test, std::string prefix) {
  return {std::move(name), Suite::MissingTool,    "",
          std::move(test), Verdict::FailsToStart, std::move(prefix)};
}

// Each row's name becomes the last part of a GoogleTest name, such as
// Rows/SuiteVerdict.Holds/setup_exit_1. GoogleTest therefore needs the names to be unique and made
// of letters, digits and underscores only.
std::vector<Row> rows() {
  const std::string deferred = "deferred_send_does_not_wake_idle_poll";
  return {
      passes("correct_tool_passes_every_test", "", "*"),

      // Exit codes: exactly 1 for expected failures, 0 for success, -1 for a signal.
      fails("deliver_no_target_exit_2", "failure_exit_2", "native_deliver_no_target",
            exit_code_failure("deliver to nonexistent should exit 1", 2, 1)),
      fails("list_empty_exit_1", "success_exit_1", "native_list_empty",
            exit_code_failure("list empty should exit 0", 1, 0)),
      fails("setup_exit_1", "success_exit_1", "native_setup",
            exit_code_failure("setup should exit 0", 1, 0)),
      fails("stop_all_exit_1", "success_exit_1", "native_stop_all",
            exit_code_failure("stop --all should exit 0", 1, 0)),
      fails("cleanup_session_empty_exit_1", "success_exit_1", "native_cleanup_session_empty",
            exit_code_failure("cleanup-session empty should exit 0", 1, 0)),
      fails("session_resume_empty_exit_1", "success_exit_1", "native_session_resume_empty",
            exit_code_failure("session-resume empty should exit 0", 1, 0)),
      fails("deliver_exit_1", "success_exit_1", "native_deliver",
            exit_code_failure("deliver should exit 0", 1, 0)),
      fails("deliver_both_args_exit_1", "success_exit_1",
            "native_deliver_with_both_args_backward_compat",
            exit_code_failure("deliver with both args should exit 0", 1, 0)),
      // This check has no message of its own.
      fails("spool_deliver_exit_1", "success_exit_1", "native_spool_fallback",
            exit_code_failure("", 1, 0)),
      fails("deferred_send_exit_1", "success_exit_1", deferred,
            exit_code_failure("vesk send --deferred should exit 0; stderr: SENT:parent\n", 1, 0)),
      passes("exit_1_where_the_code_is_free", "success_exit_1",
             "native_stop_nonexistent:native_reply:native_poll_and_deliver:"
             "native_session_resume_skip_worker"),
      fails("list_empty_killed", "killed_by_signal", "native_list_empty",
            exit_code_failure("list empty should exit 0", -1, 0)),
      fails("deliver_no_target_killed", "killed_by_signal", "native_deliver_no_target",
            exit_code_failure("deliver to nonexistent should exit 1", -1, 1)),
      passes("killed_where_the_code_is_free", "killed_by_signal",
             "native_stop_nonexistent:native_reply:native_poll_and_deliver:"
             "native_session_resume_skip_worker"),

      // Status tokens: case-sensitive, and the whole stream follows the prefix.
      fails("list_empty_token_lowercase", "tokens_lowercase", "native_list_empty",
            "list_empty stderr should contain 'No vesks.', got: no vesks.\n"),
      fails("setup_token_lowercase", "tokens_lowercase", "native_setup",
            "setup stderr should contain 'READY:testid', got: ready:testid\n"),
      fails("stop_nonexistent_token_lowercase", "tokens_lowercase", "native_stop_nonexistent",
            "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: stopped:nosuchid\n"),
      fails("stop_all_token_lowercase", "tokens_lowercase", "native_stop_all",
            "stop_all stderr should contain 'STOPPED:all', got: stopped:all\n"),
      fails("deliver_token_lowercase", "tokens_lowercase", "native_deliver",
            "deliver stderr should contain 'SENT:recvr', got: sent:recvr\n"),
      fails("deliver_no_target_token_lowercase", "tokens_lowercase", "native_deliver_no_target",
            "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: "
            "no_perch:nosuchid\n"),
      fails("deliver_both_args_token_lowercase", "tokens_lowercase",
            "native_deliver_with_both_args_backward_compat",
            "deliver with both args should succeed, got: sent:recvbc\n"),
      fails("reply_token_lowercase", "tokens_lowercase", "native_reply",
            "reply stderr should contain REPLIED or NO_MESSAGES, got: replied:target\n"),
      fails("poll_and_deliver_token_lowercase", "tokens_lowercase", "native_poll_and_deliver",
            "deliver should confirm SENT:p2ptest, got: sent:p2ptest\n"),
      fails("list_empty_token_missing", "tokens_missing", "native_list_empty",
            "list_empty stderr should contain 'No vesks.', got: done\n"),
      fails("reply_token_missing", "tokens_missing", "native_reply",
            "reply stderr should contain REPLIED or NO_MESSAGES, got: done\n"),
      fails("list_empty_lone_newline", "list_prints_newline", "native_list_empty",
            "list empty stdout should be empty"),
      fails("setup_without_ready_marker", "setup_without_ready", "native_setup",
            "assertion failed: home.path().join(\".nbx/veskery/testid/ready\").exists()"),
      passes("setup_ready_marker_directory", "ready_is_directory", "native_setup"),

      // Delivery: only the target has to exist; either reply token will do.
      fails("deliver_sender_must_exist", "sender_must_exist", "native_deliver",
            exit_code_failure("deliver should exit 0", 1, 0)),
      fails("deliver_both_args_sender_must_exist", "sender_must_exist",
            "native_deliver_with_both_args_backward_compat",
            exit_code_failure("deliver with both args should exit 0", 1, 0)),
      fails("poll_and_deliver_sender_must_exist", "sender_must_exist", "native_poll_and_deliver",
            "deliver should confirm SENT:p2ptest, got: NO_PERCH:sender\n"),
      fails("spool_sender_must_exist", "sender_must_exist", "native_spool_fallback",
            exit_code_failure("", 1, 0)),
      passes("reply_no_messages", "reply_no_messages", "native_reply"),

      // Spool.
      fails("spool_poll_drops_held", "poll_drops_held", "native_spool_fallback",
            "poll should have received the spooled message, got stdout: "),
      passes("spool_marker_only", "poll_marker_only", "native_spool_fallback"),
      fails("poll_and_deliver_marker_only", "poll_marker_only", "native_poll_and_deliver",
            "poll should have received the message, got stdout: __REPLY_TO__:sender\n"),
      passes("poll_exit_3_where_the_code_is_free", "poll_exit_3_after_wake",
             "native_poll_and_deliver:native_spool_fallback"),

      // Deferred send and idle poll: every way out of the watch.
      fails("deferred_poll_ends_early", "poll_ends_on_deferred", deferred,
            "poll child exited early after deferred send (status: exit code 0); stdout captured: "
            "__REPLY_TO__:notifier\nDEFERRED_NOTICE\n"),
      fails("deferred_line_printed_early", "poll_prints_deferred_early", deferred,
            "deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: "
            "__REPLY_TO__:notifier\nDEFERRED_NOTICE\n"),
      fails("deferred_poll_exit_3_after_wake", "poll_exit_3_after_wake", deferred,
            "poll should exit successfully; got: exit code 3"),
      fails("deferred_poll_killed_after_wake", "poll_killed_after_wake", deferred,
            "poll should exit successfully; got: exit code -1 (killed by signal 9 (Killed))"),
      // The poll never ends: the suite must kill it (checked as a leftover).
      fails("deferred_poll_not_ended_in_2s", "poll_stays_after_printing", deferred,
            "normal send did not wake poll within 2 s; captured stdout: "
            "__REPLY_TO__:notifier\nDEFERRED_NOTICE\n__REPLY_TO__:notifier\nREAL_MESSAGE\n"),
      fails("deferred_body_missing", "poll_drops_deferred", deferred,
            "on wake, poll should drain all messages incl. deferred; got: "
            "__REPLY_TO__:notifier\nREAL_MESSAGE\n"),
      fails("real_body_missing", "poll_drops_waking", deferred,
            "poll must deliver REAL_MESSAGE on normal send; got: "
            "__REPLY_TO__:notifier\nDEFERRED_NOTICE\n"),
      passes("deferred_crlf_line_ends", "crlf_line_ends", deferred),
      // The line after the first body is not UTF-8: it and all after it are lost.
      fails("deferred_invalid_utf8_ends_capture", "poll_invalid_utf8_line", deferred,
            "poll must deliver REAL_MESSAGE on normal send; got: "
            "__REPLY_TO__:notifier\nDEFERRED_NOTICE\n"),

      // Sessions.
      fails("resume_names_worker", "resume_names_workers", "native_session_resume_skip_worker",
            "session-resume should NOT include worker perch 'testbird-w1', got: "
            "testbird\ntestbird-w1\n"),
      fails("resume_skips_dead_pid", "resume_skips_dead_pid", "native_session_resume_skip_worker",
            "session-resume should include normal perch 'testbird', got: "),
      fails("cleanup_session_fails_without_root", "session_fails_without_root",
            "native_cleanup_session_empty",
            exit_code_failure("cleanup-session empty should exit 0", 1, 0)),
      fails("session_resume_fails_without_root", "session_fails_without_root",
            "native_session_resume_empty",
            exit_code_failure("session-resume empty should exit 0", 1, 0)),

      // Identity: code exactly 1, the resolution error, deliver's hint.
      fails("deliver_resolution_exit_2", "failure_exit_2",
            "native_deliver_without_from_arg_resolution_error",
            exit_code_failure("deliver without from should exit 1 when resolution fails", 2, 1)),
      fails("reply_resolution_exit_2", "failure_exit_2",
            "native_reply_without_my_id_resolution_error",
            exit_code_failure("reply without my_id should exit 1 when resolution fails", 2, 1)),
      fails("send_resolution_exit_2", "failure_exit_2", "native_send_without_from_resolution_error",
            exit_code_failure("send without from should exit 1 when resolution fails", 2, 1)),
      fails("reboot_resolution_exit_2", "failure_exit_2",
            "native_reboot_without_id_resolution_error",
            exit_code_failure("reboot without id should exit 1 when resolution fails", 2, 1)),
      fails("psyche_download_resolution_exit_2", "failure_exit_2",
            "native_live_psyche_download_without_self_id_resolution_error",
            exit_code_failure("psyche-download without self_id should exit 1 when resolution fails",
                              2, 1)),
      fails("signoff_resolution_exit_2", "failure_exit_2",
            "native_live_signoff_with_true_as_first_arg",
            exit_code_failure("signoff true should exit 1 when resolution fails", 2, 1)),
      fails("deliver_without_send_hint", "no_send_hint",
            "native_deliver_without_from_arg_resolution_error",
            "error should contain command hint, got: " + kResolution),
      fails("deliver_lone_perch_as_sender", "lone_perch_is_sender",
            "native_deliver_without_from_arg_resolution_error",
            exit_code_failure("deliver without from should exit 1 when resolution fails", 0, 1)),
      fails("signoff_true_as_perch_id", "true_is_perch_id",
            "native_live_signoff_with_true_as_first_arg",
            "signoff true should attempt resolution and show error, got: NO_PERCH:true\n"),
      fails("reply_reports_only_missing_target", "target_checked_first",
            "native_reply_without_my_id_resolution_error",
            "reply without my_id should show resolution error, got: NO_PERCH:sometarget\n"),
      fails("send_reports_only_missing_target", "target_checked_first",
            "native_send_without_from_resolution_error",
            "send without from should show resolution error, got: NO_PERCH:sometarget\n"),

      // Usage texts: "Usage:" anywhere fails; "usage:" only the word form of commune.
      fails("commune_word_usage", "usage_in_stderr",
            "native_live_commune_without_self_id_resolution_error",
            std::string(kCommuneUsagePrefix) + kUsageHint + kResolution),
      fails("commune_explicit_id_usage", "usage_in_stderr", "native_live_commune_with_explicit_id",
            "commune with explicit id should not produce usage error, got: " + kUsageHint +
                "COMMUNED:communer\n"),
      fails("psyche_download_usage", "usage_in_stderr",
            "native_live_psyche_download_without_self_id_resolution_error",
            "psyche-download should not show the argument parser's usage error, got: " +
                kUsageHint + kResolution),
      fails("signoff_usage", "usage_in_stderr", "native_live_signoff_with_true_as_first_arg",
            "signoff true should not show the argument parser's usage error, got: " + kUsageHint +
                kResolution),
      fails("commune_word_lowercase_usage", "lowercase_usage_in_stderr",
            "native_live_commune_without_self_id_resolution_error",
            std::string(kCommuneUsagePrefix) + kLowercaseUsageHint + kResolution),
      passes("lowercase_usage_elsewhere", "lowercase_usage_in_stderr",
             "native_live_commune_with_explicit_id:"
             "native_live_psyche_download_without_self_id_resolution_error:"
             "native_live_signoff_with_true_as_first_arg"),

      // Output noise and input handling the suite must take in its stride.
      passes("noise_around_every_output", "noisy_output", "*"),
      passes("big_output_before_reading_stdin", "big_output_before_stdin", "*"),
      // Only the tests that never look at a body the tool was sent.
      passes("stdin_never_read", "ignores_stdin",
             "native_deliver:native_deliver_no_target:"
             "native_deliver_with_both_args_backward_compat:native_reply:"
             "native_deliver_without_from_arg_resolution_error:"
             "native_reply_without_my_id_resolution_error:"
             "native_send_without_from_resolution_error:"
             "native_live_commune_without_self_id_resolution_error:"
             "native_live_commune_with_explicit_id"),

      // Scaffolding, checked by the stand-in on every run.
      passes("home_holds_the_settings_files", "check_home_files", "*"),
      passes("backslash_path_written_with_slashes", "check_home_files", "*", Suite::Backslash),
      passes("input_ends_at_once", "check_closed_stdin", "*"),
      {"session_id_reaches_children_that_keep_it",
       Suite::Standin,
       "check_session_id",
       "*",
       Verdict::Passes,
       {},
       Extra::SessionIdSet},
      with_extra(passes("relative_tmpdir_gives_an_absolute_home", "check_absolute_home", "*"),
                 Extra::RelativeTmpdir),

      // What a failure shows of the tool: every run, in order, with its input and output.
      with_transcript(fails("transcript_of_every_run", "broken_every_command", "native_deliver",
                            exit_code_failure("deliver should exit 0", 3, 0)),
                      "Runs of vesk in this test, in order (vesk is STANDIN):\n"
                      "  home: TMP/vesk-home-X (deleted; VESK_KEEP_HOME=1 keeps a failing "
                      "test's home)\n"
                      "  every run had HOME and USERPROFILE set to the home and NBX_HOME to its "
                      ".nbx\n"
                      "[1] +T  $ vesk setup recvr\n"
                      "    input: none (closed at once)\n"
                      "    ended: exit code 3 after T\n"
                      "    stdout (14 bytes):\n"
                      "      | BROKEN-STDOUT\n"
                      "    stderr (14 bytes):\n"
                      "      | BROKEN-STDERR\n"
                      "[2] +T  $ vesk deliver recvr senderid\n"
                      "    input (12 bytes): \"hello world\\n\"\n"
                      "    ended: exit code 3 after T\n"
                      "    stdout (14 bytes):\n"
                      "      | BROKEN-STDOUT\n"
                      "    stderr (14 bytes):\n"
                      "      | BROKEN-STDERR\n"),
      with_transcript(
          fails("transcript_of_a_background_run", "poll_ends_on_deferred", deferred,
                "poll child exited early after deferred send (status: exit code 0); stdout "
                "captured: __REPLY_TO__:notifier\nDEFERRED_NOTICE\n"),
          "[1] +T  $ vesk poll parent --setup &  (in the background)\n"
          "    input: the test program's own standard input\n"
          "    stdout taken by the test at +T\n"
          "    ended: exit code 0, seen by the test at +T\n"
          "    stdout: the lines the test captured (2):\n"
          "      +T | __REPLY_TO__:notifier\n"
          "      +T | DEFERRED_NOTICE\n"
          "      end of stream, at +T\n"
          "    stderr (13 bytes):\n"
          "      | READY:parent\n"
          "[2] +T  $ vesk send parent notifier --deferred\n"
          "    input (16 bytes): \"DEFERRED_NOTICE\\n\"\n"
          "    ended: exit code 0 after T\n"
          "    stdout: empty\n"
          "    stderr (12 bytes):\n"
          "      | SENT:parent\n"),
      with_extra(fails("failing_home_kept_on_request", "success_exit_1", "native_setup",
                       exit_code_failure("setup should exit 0", 1, 0)),
                 Extra::KeepHome),
      with_extra(
          passes("passing_home_deleted_when_kept_on_request", "", "native_setup:native_list_empty"),
          Extra::KeepHome),

      // A tool whose leftover process holds its output is diagnosed soon after it exits.
      fails("held_output_of_a_run", "holds_output_after_exit", "native_list_empty",
            "failed to run vesk list: " +
                held_open("vesk list", "stdout so far: ; stderr so far: No vesks.\n")),
      fails("held_output_of_a_background_run", "holds_output_after_exit", "native_poll_and_deliver",
            "failed to wait for poll: " +
                held_open("vesk poll p2ptest --setup",
                          "stdout so far: __REPLY_TO__:sender\nhello via tcp\n; stderr so far: "
                          "READY:p2ptest\n")),
      fails("held_output_of_a_watched_poll", "holds_output_after_exit", deferred,
            held_open("vesk poll parent --setup",
                      "stdout captured: __REPLY_TO__:notifier\nDEFERRED_NOTICE\n"
                      "__REPLY_TO__:notifier\nREAL_MESSAGE\n")),
      passes("output_held_briefly", "holds_output_briefly", "*"),

      // A process the test started and that still runs when the test ends is
      // killed and reaped, before the home is deleted (checked as a leftover).
      holding(fails("late_poll_killed_with_its_test", "poll_starts_late", "native_poll_and_deliver",
                    "deliver should confirm SENT:p2ptest, got: NO_PERCH:p2ptest\n"),
              "    still running when the test ended, at +T; killed and reaped by the suite "
              "before the home was deleted (killed by signal 9 (Killed))\n"),
      holding(fails("late_watched_poll_killed_with_its_test", "poll_starts_late", deferred,
                    exit_code_failure(
                        "vesk send --deferred should exit 0; stderr: NO_PERCH:parent\n", 1, 0)),
              "    still running when the test ended, at +T; killed and reaped by the suite "
              "before the home was deleted (killed by signal 9 (Killed))\n"),
      // The watched poll's stderr is read while the test waits, so it never blocks.
      passes("poll_floods_stderr", "poll_floods_stderr", "*"),

      // A failure of the form "..., got: TEXT": the transcript says what was required.
      holding(fails("transcript_names_the_required_text", "target_checked_first",
                    "native_reply_without_my_id_resolution_error",
                    "reply without my_id should show resolution error, got: NO_PERCH:sometarget\n"),
              "  the failed check required the text it got to contain "
              "\"Could not determine your perch\"\n"),
      holding(fails("transcript_names_the_forbidden_text", "usage_in_stderr",
                    "native_live_commune_with_explicit_id",
                    "commune with explicit id should not produce usage error, got: " + kUsageHint +
                        "COMMUNED:communer\n"),
              "  the failed check required the text it got not to contain \"Usage:\"\n"),

      // Every run through a wrapper: one that only execs changes nothing,
      // the environment and the input included; one that breaks a rule is
      // named in the failure's transcript.
      with_arguments(passes("exec_wrapper_passes_every_test", "", "*"), {kExecWrapper}),
      with_arguments(passes("exec_wrapper_keeps_the_environment", "check_home_files", "*"),
                     {kExecWrapper}),
      with_arguments(passes("exec_wrapper_keeps_stdin_closed", "check_closed_stdin", "*"),
                     {kExecWrapper}),
      with_arguments(
          with_transcript(fails("breaking_wrapper_named", "", "native_list_empty",
                                exit_code_failure("list empty should exit 0", 1, 0)),
                          "Runs of vesk in this test, in order (vesk is STANDIN; every run went "
                          "through the wrapper /bin/sh -c '\"$@\"; exit 1' wrapper):\n"
                          "  home: TMP/vesk-home-X (deleted; VESK_KEEP_HOME=1 keeps a failing "
                          "test's home)\n"
                          "  every run had HOME and USERPROFILE set to the home and NBX_HOME to "
                          "its .nbx\n"
                          "[1] +T  $ /bin/sh -c '\"$@\"; exit 1' wrapper vesk list\n"
                          "    input: none (closed at once)\n"
                          "    ended: exit code 1 after T\n"
                          "    stdout: empty\n"
                          "    stderr (10 bytes):\n"
                          "      | No vesks.\n"),
          {kFailingWrapper}),

      fails_to_start("missing_tool_list_empty", "native_list_empty", "failed to run vesk list: "),
      fails_to_start("missing_tool_reply", "native_reply", "an unexpected error occurred: "),
      fails_to_start("missing_tool_spawn_poll", "native_poll_and_deliver",
                     "failed to spawn poll: "),
      fails_to_start("missing_tool_spool_setup", "native_spool_fallback",
                     "setup spooltest failed: "),
      {"cleanup_runs_that_cannot_start",
       Suite::Vanishing,
       "remove_self_after_reply",
       "native_reply",
       Verdict::Passes,
       {},
       Extra::ToolRemoved},
  };
}

// ---- Running a suite ----------------------------------------------------------

std::string suite_path(Suite suite) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a Suite is added without a path. The empty string below is reached only by a value
  // outside the enumeration.
  switch (suite) {
    case Suite::Standin:
      return SELFTEST_SUITE_STANDIN;
    case Suite::Backslash:
      return SELFTEST_SUITE_BACKSLASH;
    case Suite::MissingTool:
      return SELFTEST_SUITE_MISSING_TOOL;
    case Suite::Vanishing:
      return SELFTEST_SUITE_VANISHING;
  }
  return {};
}

// Empty parts are kept, so the result has one element more than there are separators: "a:b" gives
// two, "a:" gives "a" and "", and an empty text gives one empty part. The table's check relies on
// this to count the selected tests.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The comparison is <= so that the part after a final separator is still produced. For "a:" the
  // second round starts at 2, which equals the size, and adds ""; start then becomes 3 and the
  // loop ends.
  while (start <= text.size()) {
    // npos is the largest std::size_t, so std::min turns "no further separator" into the end of
    // the text. The last part then needs no special case.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Puts the suite's name before each test: "native_setup:native_list_empty" becomes
// "--gtest_filter=native_vesk.native_setup:native_vesk.native_list_empty". Prefixing the joined
// string once would leave the second name without its suite, and it would match nothing.
std::string gtest_filter(std::string_view tests) {
  std::string filter = "--gtest_filter=";
  for (const std::string& test : split(tests, ':')) {
    // The filter ends in '=' only before the first name is added, so this writes a ':' between
    // names but none in front of the first.
    if (filter.back() != '=') {
      filter += ':';
    }
    filter += "native_vesk." + test;
  }
  return filter;
}

// Counts occurrences that do not overlap. `literal` must not be empty: the search moves on by its
// length, so an empty one would be found at the same place for ever.
std::size_t count(std::string_view text, std::string_view literal) {
  std::size_t found = 0;
  for (std::size_t at = text.find(literal); at != std::string_view::npos;
       at = text.find(literal, at + literal.size())) {
    ++found;
  }
  return found;
}

// The failure text GoogleTest printed for `test`, or nothing when it passed
// or did not run.
std::optional<std::string> failure_text(std::string_view output, std::string_view test) {
  // The newline after the name makes the match exact; without it, looking for native_deliver could
  // stop at native_deliver_no_target.
  const std::string run = "[ RUN      ] native_vesk." + std::string(test) + "\n";
  // The " (" after the name plays the same part as the newline above, and it also selects the line
  // with the elapsed time printed when the test ends, not the list of failed tests at the end of
  // the report. The leading newline keeps the line break before the marker out of the returned
  // text.
  const std::string failed = "\n[  FAILED  ] native_vesk." + std::string(test) + " (";
  const std::size_t begin = output.find(run);
  if (begin == std::string_view::npos) {
    return std::nullopt;
  }
  // Searching from `begin` ties the failed line to this test's own run. A test that passed has no
  // such line, so the result is empty.
  const std::size_t end = output.find(failed, begin);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  // "FILE:LINE: Failure\nFailed\nTEXT"
  constexpr std::string_view kHeaderEnd = ": Failure\nFailed\n";
  // Everything printed between the test's RUN line and its FAILED line, without the line break in
  // front of the latter. An exact comparison with the expected text depends on these two borders.
  const std::string_view block = output.substr(begin + run.size(), end - begin - run.size());
  const std::size_t header = block.find(kHeaderEnd);
  // Output in another form than expected is returned whole instead of being dropped, so the
  // comparison that follows fails with the actual output on display.
  if (header == std::string_view::npos) {
    return std::string(block);
  }
  // Only the first header is cut away. A second failure of the same test would stay in the
  // returned text, header included.
  return std::string(block.substr(header + kHeaderEnd.size()));
}

// A private directory: TMPDIR for the suite and the stand-in's trace file.
class Scratch {
 public:
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer, which
  // is why the pattern is a std::string and not a literal. When it fails, the exception leaves the
  // constructor and the destructor does not run, so nothing is removed.
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vesk-selftest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a scratch directory: " +
                               std::string(std::strerror(errno)));
    }
    // `pattern` now holds the name of the directory that was really created, so this assignment
    // has to come after mkdtemp.
    root_ = pattern;
    // The suite gets this subdirectory as its TMPDIR, not the root. The trace, the known-failure
    // lists and the tools that tests write next to it then do not count as files the suite left
    // behind.
    fs::create_directory(temporary());
  }
  // Two objects with the same root would both delete it, the first while the other was still in
  // use.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // The error_code form keeps a failed removal from throwing out of a destructor, which would end
  // the program. The removal also takes away a home that was kept on request.
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path temporary() const { return root_ / "tmp"; }
  fs::path trace() const { return root_ / "trace"; }

 private:
  fs::path root_;
};

// A file that does not exist gives no lines instead of an error, and several tests use exactly
// that to show that the tool was not started. list_entries reads known-failure lists through this
// function as well.
std::vector<std::string> trace_lines(const fs::path& trace) {
  std::ifstream file(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of 0. Binary mode and the iterators keep the zero bytes that separate the entries of environ. A
// file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Running, not a zombie, and started for this row: its environment names the
// row's own trace file, so a reused pid is never mistaken for it.
bool is_running_standin(pid_t pid, const fs::path& trace) {
  // Two questions are asked of /proc: whether the process is there and not a zombie, and whether
  // its environment carries this row's trace path. Either answer being no counts as not running.
  const fs::path process = fs::path("/proc") / std::to_string(pid);
  const std::string stat = read_text(process / "stat");
  // The stat line reads "PID (NAME) STATE ...", and NAME may itself contain a ')'. The last ')' is
  // the one that closes the name, so the state is looked for after that one.
  const std::size_t name_end = stat.rfind(')');
  // An empty stat, which is what a process that has gone gives, has no ')' and ends here. ") Z" is
  // a zombie: it has ended and only waits to be reaped, so it does not count as left running.
  if (name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0) {
    return false;
  }
  // The closing zero byte makes the whole value match. Without it, a path that merely starts with
  // this one would be accepted too.
  const std::string marker =
      std::string(standin::kTraceVariable) + "=" + trace.string() + std::string(1, '\0');
  // The extra zero byte lets the marker match even if the environment's last entry comes without a
  // terminator. If environ cannot be read, the marker is not found and the process is treated as
  // none of ours.
  const std::string environment = read_text(process / "environ") + std::string(1, '\0');
  return environment.find(marker) != std::string::npos;
}

// Stand-ins still running once the grace has passed; they are killed.
std::vector<std::string> leftover_standins(const std::vector<std::string>& trace,
                                           const fs::path& trace_path) {
  // The trace line is kept with the process id so that a leftover can be reported by the command
  // it was started with.
  std::vector<std::pair<pid_t, std::string>> started;
  for (const std::string& line : trace) {
    if (line.starts_with(standin::kTraceRun)) {
      std::istringstream fields(line.substr(standin::kTraceRun.size()));
      // Stays 0 if the line holds no number. /proc has no entry for process 0, so such a line is
      // never taken for a running process and the kill below is not reached with 0, which would
      // signal this program's own process group.
      pid_t pid = 0;
      fields >> pid;
      started.emplace_back(pid, line);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverGrace;
  std::vector<std::string> leftovers;
  for (const auto& [pid, line] : started) {
    while (is_running_standin(pid, trace_path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Asked again because the loop ends in two ways, by the process ending or by the deadline
    // passing. Only the second leaves something to kill, and it is reported although it is then
    // killed.
    if (is_running_standin(pid, trace_path)) {
      ::kill(pid, SIGKILL);
      leftovers.push_back(line);
    }
  }
  return leftovers;
}

// A fresh copy of the stand-in at `tool`, for the one row whose build runs it.
void install_standin_copy(const fs::path& tool) {
  // The tool's path is fixed when the suite is built and lies outside the scratch directory, so
  // its parent may not exist yet and a copy from an earlier run may still be there. Both are
  // accepted.
  fs::create_directories(tool.parent_path());
  fs::copy_file(SELFTEST_STANDIN, tool, fs::copy_options::overwrite_existing);
  // Sets the mode to 0755 whatever the source file had: owner_all is 0700, and read with execute
  // adds 050 for the group and 05 for others.
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Each line starts with its own line break and two spaces, so the result can be put straight after
// a message ending in ':'. No lines give an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "\n  " + line;
  }
  return text;
}

// With the error_code argument, a directory that cannot be opened gives an empty range instead of
// an exception, so the result is empty. The order of the entries is whatever the file system
// returns, and subdirectories are not entered.
std::vector<fs::path> entries(const fs::path& directory) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
    found.push_back(entry.path());
  }
  return found;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty text is found at every position and
// the loop would not end.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The transcript with what changes from run to run masked: the tool's and the
// home's paths, the times.
std::string masked(std::string transcript, const fs::path& temporary) {
  // The replacements run over the whole transcript, including the tool's own output quoted in it.
  // Expected texts in the table have to be written in the masked form throughout.
  transcript = replaced_all(std::move(transcript), SELFTEST_STANDIN, "STANDIN");
  transcript = replaced_all(std::move(transcript), temporary.string(), "TMP");
  // The six characters are the random end of the home's name. The pattern takes exactly six, so
  // whatever follows in the path stays and is still compared.
  transcript =
      std::regex_replace(transcript, std::regex("vesk-home-[A-Za-z0-9]{6}"), "vesk-home-X");
  // Has to run before the next replacement. "+0.123 s" becomes "+T" here; left to the next
  // pattern, only its "123 s" would match and "+0.T" would remain.
  transcript = std::regex_replace(transcript, std::regex("\\+[0-9]+\\.[0-9]{3} s"), "+T");
  // Masks durations such as "12 ms" and "1.25 s". The word boundary keeps the pattern from biting
  // into a longer word: in "5 seconds" the s is followed by another letter, so nothing is
  // replaced.
  return std::regex_replace(transcript, std::regex("[0-9]+(\\.[0-9]{2})? m?s\\b"), "T");
}

// ---- The check ------------------------------------------------------------------

class SuiteVerdict : public testing::TestWithParam<Row> {};

// Runs the suite to its end, then looks at what it left behind, and judges the row's verdict last.
// EXPECT lets the later checks still report; ASSERT is used where the rest would have nothing to
// work on. The scratch directory is removed on every way out.
TEST_P(SuiteVerdict, Holds) {
  const Row& row = GetParam();
  // Has to outlive all the checks below, because they read the trace, the TMPDIR and possibly a
  // kept home inside it.
  Scratch scratch;
  // The copy is made again for each run of such a row. The Vanishing row needs this most: its tool
  // deletes itself, so the next run would otherwise find nothing to start.
  if (row.suite == Suite::Backslash) {
    install_standin_copy(SELFTEST_BACKSLASH_TOOL);
  } else if (row.suite == Suite::Vanishing) {
    install_standin_copy(SELFTEST_VANISHING_TOOL);
  }

  proc::Command command;
  command.program = suite_path(row.suite);
  // The report is searched for literal markers such as "[ RUN      ] native_vesk.", and colour
  // codes would break these up, so colour is switched off instead of being left to the
  // environment.
  command.arg(row.tests == "*" ? "--gtest_filter=native_vesk.*" : gtest_filter(row.tests))
      .arg("--gtest_color=no");
  for (const std::string& argument : row.arguments) {
    command.arg(argument);
  }
  // Nothing from our own invocation may change which tests run or how.
  for (const char* name :
       {"GTEST_FILTER", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE",
        "GTEST_OUTPUT", "GTEST_REPEAT", "GTEST_SHUFFLE", "GTEST_FAIL_FAST", "GTEST_BRIEF",
        "GTEST_ALSO_RUN_DISABLED_TESTS", "VESK_SESSION_ID", "VESK_KEEP_HOME", "VESK_CLI_BIN",
        "VESK_CLI_WRAPPER"}) {
    command.unset_env(name);
  }
  // A relative path means something only from the directory it was worked out for. It is taken
  // from this process's working directory, and the command below is given no other one.
  const fs::path temporary = row.extra == Extra::RelativeTmpdir
                                 ? fs::relative(scratch.temporary(), fs::current_path())
                                 : scratch.temporary();
  // Checks the row's own setup. If the path came out in the other form, the relative-path row
  // would pass without testing what its name says.
  ASSERT_EQ(temporary.is_relative(), row.extra == Extra::RelativeTmpdir) << temporary;
  // The trace keeps its path from `scratch` in the relative-path row too, so reading it back does
  // not depend on how TMPDIR is written.
  command.set_env(std::string(standin::kModeVariable), row.mode)
      .set_env(std::string(standin::kTraceVariable), scratch.trace().string())
      .set_env("TMPDIR", temporary.string());
  // Set after the loop that unsets the same name. The other way round, the loop would remove it
  // again.
  if (row.extra == Extra::SessionIdSet) {
    command.set_env("VESK_SESSION_ID", std::string(kSessionId));
  }
  if (row.extra == Extra::KeepHome) {
    command.set_env("VESK_KEEP_HOME", "1");
  }
  // Hands on this process's standard input, which main has replaced with a pipe that stays silent
  // and open. A real terminal or /dev/null here would hide a tool run that wrongly reads the
  // suite's input.
  command.inherit_stdin();

  const proc::Output output = proc::run(command, proc::Clock::now() + kSuiteDeadline);
  // Read only after the suite has ended, so that the lines of all its runs are there. The leftover
  // search starts from the process ids found in these lines.
  const std::vector<std::string> trace = trace_lines(scratch.trace());
  // Done before the first assertion, because a failed ASSERT returns at once and would otherwise
  // leave these processes running into the following rows.
  const std::vector<std::string> leftovers = leftover_standins(trace, scratch.trace());
  const std::string& report = output.standard_output;
  const std::string details =
      "\n--- suite stdout ---\n" + report + "\n--- suite stderr ---\n" + output.standard_error;

  // The output of a suite that was cut off is incomplete, so the counts and texts below would only
  // add misleading failures.
  ASSERT_FALSE(output.timed_out) << "the suite did not finish within the deadline" << details;
  EXPECT_TRUE(leftovers.empty()) << "stand-ins left running after the suite ended:"
                                 << joined(leftovers);
  std::vector<std::string> mismatches;
  // The trace mixes run lines, check results and wrapper notes. Mismatches are kept as text for
  // the message, successful checks are only counted, and the other lines are passed over here.
  std::size_t checks_passed = 0;
  for (const std::string& line : trace) {
    if (line.starts_with(standin::kTraceMismatch)) {
      mismatches.push_back(line);
    } else if (line.starts_with(standin::kTraceOk)) {
      ++checks_passed;
    }
  }
  EXPECT_TRUE(mismatches.empty()) << "the stand-in found faults in the scaffolding:"
                                  << joined(mismatches);
  // Only kExecWrapper writes notes into the trace, so rows with the failing wrapper or with none
  // skip this part.
  if (std::find(row.arguments.begin(), row.arguments.end(), kExecWrapper) != row.arguments.end()) {
    const auto runs = std::count_if(trace.begin(), trace.end(), [](const std::string& line) {
      return line.starts_with(standin::kTraceRun);
    });
    // Without this, a row in which the tool did not run at all would satisfy the next comparison
    // as 0 >= 0.
    EXPECT_GT(runs, 0);
    // At least as many notes as runs, not exactly as many. The wrapper writes its note before
    // exec, so a run killed in between leaves a note with no run line, while a run line without a
    // note means that the wrapper was bypassed.
    EXPECT_GE(std::count(trace.begin(), trace.end(), kWrappedLine), runs)
        << "runs of the tool that did not go through the wrapper";
  }
  if (row.mode.starts_with("check_")) {
    EXPECT_GT(checks_passed, 0u) << "the stand-in made none of its checks";
  }
  const std::vector<fs::path> left_in_temporary = entries(scratch.temporary());
  // Keeping homes applies to failing tests only. The row with KeepHome that passes must therefore
  // leave an empty TMPDIR like all the others.
  const bool keeps_home = row.extra == Extra::KeepHome && row.verdict != Verdict::Passes;
  EXPECT_EQ(left_in_temporary.size(), keeps_home ? 1u : 0u)
      << "the suite left other files in its TMPDIR than a failing test's kept home";

  if (row.verdict == Verdict::Passes) {
    // One test per name: "native_setup:native_list_empty" expects 2. A misspelt name in a row
    // shows up here, because the filter would match fewer tests than the row lists.
    const std::size_t expected = row.tests == "*" ? kSuiteTestCount : split(row.tests, ':').size();
    EXPECT_EQ(output.status.code, 0) << details;
    // Exit code 0 alone would also come from a filter that matched nothing or from skipped tests.
    // Started and passed must both equal the expected number.
    EXPECT_EQ(count(report, "[ RUN      ] native_vesk."), expected) << details;
    EXPECT_EQ(count(report, "[       OK ] native_vesk."), expected) << details;
    // Drops the two leading line breaks of the marker, so the heading is found wherever it stands
    // in the report.
    EXPECT_EQ(count(report, kTranscriptStart.substr(2)), 0u)
        << "a passing test printed a transcript" << details;
  } else {
    // 1 is what a GoogleTest program returns when a test failed. Code 2, which this suite uses
    // when it refuses its arguments, must not be mistaken for the failure the row expects.
    EXPECT_EQ(output.status.code, 1) << details;
    // `row.tests` serves directly as a test name here, which is why a failing row selects a single
    // test.
    const std::optional<std::string> whole_failure = failure_text(report, row.tests);
    ASSERT_TRUE(whole_failure.has_value()) << row.tests << " did not fail" << details;
    // The test must stop at its first failure. Further ones would follow inside the same block of
    // text, so they are counted over the whole report.
    EXPECT_EQ(count(report, ": Failure\n"), 1u) << details;
    // The failure text comes first and alone; the transcript follows it.
    const std::size_t transcript_start = whole_failure->find(kTranscriptStart);
    ASSERT_NE(transcript_start, std::string::npos) << "no transcript after: " << *whole_failure;
    const std::string head = whole_failure->substr(0, transcript_start);
    // The +2 skips the blank line in front of the heading, so the transcript starts with "Runs of
    // vesk", which is how the full transcripts in the table begin.
    const std::string transcript = whole_failure->substr(transcript_start + 2);
    const std::optional<std::string> failure = head;  // judged as the whole text was before
    // Holds for the missing-tool rows as well: a run that could not be started still has to be
    // listed.
    EXPECT_NE(transcript.find("\n[1] +"), std::string::npos) << "no run in: " << transcript;
    const std::string masked_transcript = masked(transcript, scratch.temporary());
    EXPECT_NE(masked_transcript.find(row.transcript_holds), std::string::npos)
        << "expected the transcript to hold:\n"
        << row.transcript_holds << "got:\n"
        << masked_transcript;
    EXPECT_TRUE(masked_transcript.ends_with(row.transcript_end))
        << "expected the transcript to end with:\n"
        << row.transcript_end << "got:\n"
        << masked_transcript;
    // front() needs an entry to exist. When the number of entries is wrong, that has been reported
    // above, and there is no single home to look into.
    if (keeps_home && left_in_temporary.size() == 1) {
      const fs::path& home = left_in_temporary.front();
      // Uses the transcript before masking, because the real path of the kept home has to be named
      // in it for someone to find it.
      EXPECT_NE(transcript.find("  home: " + home.string() + " (kept for inspection)\n"),
                std::string::npos)
          << "the kept home " << home << " is not named in: " << transcript;
      // The home must be kept with its content. The settings file stands for this, since a
      // directory emptied but not removed would satisfy the count above.
      EXPECT_TRUE(fs::is_regular_file(home / ".claude" / "settings.json"))
          << "the kept home does not hold what the test left: " << home;
    }
    if (row.verdict == Verdict::FailsWith) {
      EXPECT_EQ(*failure, row.text);
    } else {
      // The text between the prefix and this reason is left open. The reason comes from strerror,
      // not from a literal, so it follows the wording of the system the test runs on.
      const std::string reason = std::string(": ") + std::strerror(ENOENT);
      EXPECT_TRUE(failure->starts_with(row.text) && failure->ends_with(reason))
          << "expected \"" << row.text << "\", then the error, ending in \"" << reason
          << "\"; got: " << *failure;
    }
  }

  if (row.extra == Extra::ToolRemoved) {
    // First makes sure that the tool really went away, since the trace check below says nothing
    // about clean-up if the tool was still there to be started.
    EXPECT_FALSE(fs::exists(SELFTEST_VANISHING_TOOL)) << "the tool did not delete itself";
    for (const std::string& line : trace) {
      // The spaces around the word pick out the subcommand and not a part of some longer word. The
      // row's test still has to pass, so clean-up runs that cannot start are no failure of the
      // test.
      EXPECT_EQ(line.find(" stop "), std::string::npos) << "a clean-up run started: " << line;
    }
  }
}

// The tool chosen at run time, against the build whose own default does not
// exist: --vesk-bin wins over VESK_CLI_BIN, which wins over the default. The
// stand-in checks that every home's settings.json names the path it was
// started by; a path that cannot go into settings.json is refused up front.
TEST(ToolChoice, FlagOverVariableOverTheBuiltInPath) {
  // The exit code tells three outcomes apart: 0 when the selected test passed with the chosen
  // tool, 1 when it ran and failed, and 2 when the arguments or variables were refused before any
  // test ran.
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string variable;  // "" leaves VESK_CLI_BIN unset
    int exit_code;
    // Only a part of standard error, searched for as it stands. For the refusals, a check further
    // down adds that the message is one single line.
    std::string on_stderr;
    std::optional<std::string> wrapper_variable = std::nullopt;  // VESK_CLI_WRAPPER
  };
  const std::string standin = SELFTEST_STANDIN;
  // Formed from the path of the suite's own executable by adding ".absent", so it is absolute and
  // well formed and differs from a usable tool only in not existing.
  const std::string absent = SELFTEST_SUITE_MISSING_TOOL + std::string(".absent");
  // Cases that give both a flag and a variable make the losing one unusable (the absent path,
  // /bin/false), so a wrong order of precedence changes the exit code. In the open-quote case the
  // quote in sh -c 'x has index 6 and is reported as byte 7, counted from 1.
  const Case cases[] = {
      {"flag",
       {"--vesk-bin=" + standin},
       "",
       0,
       "testing the vesk at " + standin + " (from --vesk-bin)"},
      {"flag as two words", {"--vesk-bin", standin}, "", 0, "(from --vesk-bin)"},
      {"variable", {}, standin, 0, "testing the vesk at " + standin + " (from VESK_CLI_BIN)"},
      {"flag over variable", {"--vesk-bin=" + standin}, absent, 0, "(from --vesk-bin)"},
      {"built-in path", {}, "", 1, "(built in)"},
      {"absent path warned of", {"--vesk-bin=" + absent}, "", 1, "does not exist"},
      // Taken from the working directory, the stand-in's own (below).
      {"relative path",
       {"--vesk-bin=vesk_standin"},
       "",
       0,
       "testing the vesk at " + standin +
           " (from --vesk-bin, given as vesk_standin and taken from the working directory)"},
      {"relative variable", {}, "vesk_standin", 2, "must be absolute"},
      {"not executable",
       {std::string("--vesk-bin=") + SELFTEST_NOT_EXECUTABLE},
       "",
       1,
       "is not an executable file; every run of it will fail"},
      {"variable with a quote", {}, "/tmp/a\"b", 2, "must be absolute and hold no double quote"},
      // Given as the last word, as `--vesk-bin $UNSET` leaves it.
      {"bare flag", {"--vesk-bin"}, standin, 2, "--vesk-bin needs a path after it"},
      {"bare flag before another", {"--vesk-bin", "--gtest_brief=0"}, "", 2, "needs a path"},
      {"empty flag", {"--vesk-bin="}, standin, 2, "--vesk-bin was given an empty path"},
      // settings.json takes the path unescaped; a refusal is one line, escaped.
      {"tab in the path", {"--vesk-bin=/tmp/a\tb"}, "", 2, "control byte: \"/tmp/a\\tb\""},
      {"line feed in the path", {}, "/tmp/a\nb\rc", 2, "\"/tmp/a\\nb\\rc\""},
      {"wrapper flag",
       {"--vesk-bin=" + standin, kExecWrapper},
       "",
       0,
       "goes through the wrapper /bin/sh -c 'echo wrapped >>\"$VESK_STANDIN_TRACE\"; exec "
       "\"$@\"' wrapper (from --vesk-wrapper)"},
      {"wrapper variable",
       {"--vesk-bin=" + standin},
       "",
       0,
       "(from VESK_CLI_WRAPPER)",
       "/bin/sh -c 'exec \"$@\"' wrapper"},
      {"wrapper flag over variable",
       {"--vesk-bin=" + standin, kExecWrapper},
       "",
       0,
       "(from --vesk-wrapper)",
       "/bin/false"},
      {"empty wrapper flag: none",
       {"--vesk-bin=" + standin, "--vesk-wrapper="},
       "",
       0,
       "(from --vesk-bin)",
       "/bin/false"},
      {"bare wrapper flag",
       {"--vesk-bin=" + standin, "--vesk-wrapper"},
       "",
       2,
       "--vesk-wrapper needs a command after it"},
      {"wrapper with an open quote",
       {"--vesk-bin=" + standin, "--vesk-wrapper=sh -c 'x\n"},
       "",
       2,
       "has an unmatched ' at byte 7: \"sh -c 'x\\n\""},
      {"wrapper program missing",
       {"--vesk-bin=" + standin, "--vesk-wrapper=no-such-wrapper-9"},
       "",
       2,
       "is not an executable file in any directory of PATH"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    Scratch scratch;
    proc::Command command;
    command.program = SELFTEST_SUITE_MISSING_TOOL;
    command.in_directory(fs::path(standin).parent_path().string());
    command.arg("--gtest_filter=native_vesk.native_list_empty").arg("--gtest_color=no");
    for (const std::string& argument : each.arguments) {
      command.arg(argument);
    }
    // Clears what this process inherited before the case sets its own values below. A VESK_CLI_BIN
    // from the caller's shell would otherwise decide the cases that mean to have none.
    command.unset_env("GTEST_FILTER").unset_env("VESK_KEEP_HOME").unset_env("VESK_CLI_BIN");
    command.unset_env("VESK_CLI_WRAPPER");
    if (!each.variable.empty()) {
      command.set_env("VESK_CLI_BIN", each.variable);
    }
    // An optional, unlike `variable`, where an empty string stands for unset.
    if (each.wrapper_variable) {
      command.set_env("VESK_CLI_WRAPPER", *each.wrapper_variable);
    }
    command.set_env(std::string(standin::kModeVariable), "check_home_files")
        .set_env(std::string(standin::kTraceVariable), scratch.trace().string())
        .set_env("TMPDIR", scratch.temporary().string());
    const proc::Output output = proc::run(command, proc::Clock::now() + kSuiteDeadline);
    const std::string details = "\n--- stdout ---\n" + output.standard_output +
                                "\n--- stderr ---\n" + output.standard_error;
    // Ends the whole test, not just this case, so a hang is reported once instead of being waited
    // for again in each of the remaining cases.
    ASSERT_FALSE(output.timed_out) << details;
    EXPECT_EQ(output.status.code, each.exit_code) << details;
    EXPECT_NE(output.standard_error.find(each.on_stderr), std::string::npos) << details;
    const std::vector<std::string> trace = trace_lines(scratch.trace());
    for (const std::string& line : trace) {
      EXPECT_FALSE(line.starts_with(standin::kTraceMismatch)) << line;
    }
    if (each.exit_code == 0) {
      EXPECT_FALSE(trace.empty()) << "the stand-in never ran" << details;
    }
    // A refusal is one line and starts no test. Counting line breaks also proves the escaping: the
    // path with a raw line feed would otherwise spread the message over two lines.
    if (each.exit_code == 2) {
      EXPECT_EQ(count(output.standard_error, "\n"), 1u) << details;
      EXPECT_EQ(count(output.standard_output, "[ RUN"), 0u) << "tests ran" << details;
    }
  }
}

// ---- Known failures ----------------------------------------------------------

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `program` (a build of the suite against the stand-in, by default) with
// the stand-in in `mode`, a filter, then `arguments`.
proc::Output run_suite(const Scratch& scratch, std::string_view mode, std::string_view tests,
                       const std::vector<std::string>& arguments,
                       const Environment& environment = {},
                       const std::string& program = SELFTEST_SUITE_STANDIN) {
  // Counterpart of the command built in SuiteVerdict, for the tests that compare several runs. It
  // judges nothing, not even a timeout, so the callers have to look at the result themselves.
  proc::Command command;
  command.program = program;
  command.arg(tests == "*" ? "--gtest_filter=native_vesk.*" : gtest_filter(tests))
      .arg("--gtest_color=no");
  for (const std::string& argument : arguments) {
    command.arg(argument);
  }
  for (const char* name :
       {"GTEST_FILTER", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT", "GTEST_REPEAT",
        "GTEST_SHUFFLE", "VESK_SESSION_ID", "VESK_KEEP_HOME", "VESK_CLI_BIN", "VESK_CLI_WRAPPER"}) {
    command.unset_env(name);
  }
  command.set_env(std::string(standin::kModeVariable), std::string(mode))
      .set_env(std::string(standin::kTraceVariable), scratch.trace().string())
      .set_env("TMPDIR", scratch.temporary().string());
  // Applied after the names above are unset, so a caller can hand in one of those very names, as
  // the sharding run does with GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX.
  for (const auto& [name, value] : environment) {
    command.set_env(name, value);
  }
  return proc::run(command, proc::Clock::now() + kSuiteDeadline);
}

std::string shown(const proc::Output& output) {
  return "\n--- stdout ---\n" + output.standard_output + "\n--- stderr ---\n" +
         output.standard_error;
}

// Reduces a known-failure list to what can be compared: blank lines and lines starting with '#'
// go, and the rest is sorted, because the order of the lines may depend on which process wrote
// first.
std::vector<std::string> list_entries(const fs::path& list) {
  std::vector<std::string> entries;
  for (const std::string& line : trace_lines(list)) {
    if (!line.empty() && !line.starts_with("#")) {
      entries.push_back(line);
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A raw string, so each \n in it is a backslash and an n, as the list file spells a line break
// inside the quotes. An entry is the test's name, the quoted failure text and then a free reason.
constexpr std::string_view kSetupExits1 =
    R"(native_setup "setup should exit 0\n  exit code: 1\n   expected: 0" the stand-in exits 1)";

// One run against a list: a listed failure passes only as itself.
TEST(KnownFailures, AListedTestMustFailAsListed) {
  struct Case {
    std::string name;
    std::string mode;
    std::string tests;
    std::string list;
    int exit_code;
    std::vector<std::string> on_stdout;  // LIST stands for the list's path
  };
  const std::string known(kSetupExits1);
  // The place named is the entry's line in the file. The first list starts with a comment, so its
  // entry is at LIST:2; the two that start with the entry itself expect LIST:1.
  const Case cases[] = {
      {"known failure",
       "success_exit_1",
       "native_setup",
       "# one known gap\n" + known + "\n",
       0,
       {"[  SKIPPED ] native_vesk.native_setup",
        "known failure, listed at LIST:2: the stand-in exits 1\nsetup should exit 0\n  exit "
        "code: 1\n   expected: 0\n\nRuns of vesk in this test",
        "  perch lifecycle         0 passed,  0 failed,  1 known failure\n"}},
      {"known failure failing otherwise",
       "killed_by_signal",
       "native_setup",
       known + "\n",
       1,
       {"[  FAILED  ] native_vesk.native_setup",
        "setup should exit 0\n  exit code: -1\n   expected: 0\n\nlisted as a known failure at "
        "LIST:1, but it failed otherwise:\n"
        "  expected: \"setup should exit 0\\n  exit code: 1\\n   expected: 0\"\n"
        "     found: \"setup should exit 0\\n  exit code: -1\\n   expected: 0\"\n\nRuns of vesk",
        "  perch lifecycle         0 passed,  1 failed,  0 known failures\n"}},
      {"unexpected pass",
       "",
       "native_setup:native_list_empty",
       known + "\n",
       1,
       {"[  FAILED  ] native_vesk.native_setup",
        "unexpected pass: listed as a known failure at LIST:1, failing with \"setup should "
        "exit 0\\n  exit code: 1\\n   expected: 0\", but it passed; take its line out of the list",
        "  perch lifecycle         1 passed,  1 failed,  0 known failures\n"}},
      {"listed but filtered out",
       "",
       "native_list_empty",
       known + "\n",
       0,
       {"[  PASSED  ] 1 test"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    Scratch scratch;
    // The parent of the TMPDIR is the scratch root. The list is put there so that the check for an
    // empty TMPDIR at the end still holds, while it is deleted with the rest.
    const fs::path list = scratch.temporary().parent_path() / "known";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the suite is started to read it.
    std::ofstream(list) << each.list;
    const proc::Output output =
        run_suite(scratch, each.mode, each.tests, {"--known-failures=" + list.string()});
    ASSERT_FALSE(output.timed_out) << shown(output);
    EXPECT_EQ(output.status.code, each.exit_code) << shown(output);
    for (const std::string& text : each.on_stdout) {
      // The expected texts are written with LIST because the real path differs in each run, and it
      // is put in just before the search.
      EXPECT_NE(output.standard_output.find(replaced_all(text, "LIST", list.string())),
                std::string::npos)
          << "missing: " << text << shown(output);
    }
    EXPECT_TRUE(entries(scratch.temporary()).empty());
  }
}

TEST(KnownFailures, AListThatCannotBeTrustedIsRefusedBeforeAnyTestRuns) {
  // One list for each kind of refusal: a test that does not exist, the same test listed twice, and
  // a failure text without quotes.
  const std::string cases[] = {
      "native_nope \"x\" no such test\n",
      std::string(kSetupExits1) + "\n" + std::string(kSetupExits1) + "\n",
      "native_setup unquoted\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Scratch scratch;
    // The line break in the file's name is deliberate. The refusal quotes the name, and the
    // single-line check below holds only if the break is written as \n.
    const fs::path list = scratch.temporary().parent_path() / "known\nlist";
    std::ofstream(list) << text;
    // The writing flag is tried on the same bad lists, since a file that is already there must be
    // refused in that mode too.
    for (const std::string flag : {"--known-failures=", "--write-known-failures="}) {
      const proc::Output output = run_suite(scratch, "", "*", {flag + list.string()});
      EXPECT_EQ(output.status.code, 2) << shown(output);
      EXPECT_EQ(count(output.standard_error, "\n"), 1u) << shown(output);
      EXPECT_NE(output.standard_error.find("known\\nlist:"), std::string::npos) << shown(output);
      EXPECT_EQ(count(output.standard_output, "[ RUN"), 0u) << shown(output);
      EXPECT_TRUE(trace_lines(scratch.trace()).empty()) << "the tool ran";
    }
  }
}

// A mistyped flag must not quietly test the built-in tool: whatever neither
// the suite nor GoogleTest knows is refused in one line, with the flag it is
// closest to, before any test runs. Help, however it is asked for, runs none.
TEST(Options, UnknownOnesAreRefusedBeforeAnyTestRuns) {
  const struct {
    std::string argument;
    std::string named;  // in the refusal; empty: help, no refusal
  } cases[] = {
      {"--vesk-bi=/x", "--vesk-bin"},
      {"--known-failure=F", "--known-failures"},
      {"--gtest_filtr=x", "--gtest_filter"},
      {"stray", "unexpected argument 'stray'"},
      {"-h", ""},
      {"-?", ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.argument);
    Scratch scratch;
    // The whole suite is selected, so if an argument were let through, tests would start and the
    // checks below would see both their RUN lines and the trace.
    const proc::Output output = run_suite(scratch, "", "*", {each.argument});
    EXPECT_EQ(count(output.standard_output, "[ RUN"), 0u) << shown(output);
    EXPECT_TRUE(trace_lines(scratch.trace()).empty()) << "the tool ran";
    // The two help options are no error: they end with code 0, and the checks of the refusal text
    // do not apply to them.
    if (each.named.empty()) {
      EXPECT_EQ(output.status.code, 0) << shown(output);
      continue;
    }
    EXPECT_EQ(output.status.code, 2) << shown(output);
    EXPECT_EQ(count(output.standard_error, "\n"), 1u) << shown(output);
    // For a near miss this is the right spelling: "--vesk-bi=/x" must name "--vesk-bin". The stray
    // word is quoted back instead.
    EXPECT_NE(output.standard_error.find(each.named), std::string::npos) << shown(output);
  }
}

// The written list, read back, turns the same run green; shards and one
// process per test (as ctest runs them) write and read it alike; and once the
// tool is fixed, every line fails the run until it is taken out.
TEST(KnownFailures, AWrittenListCarriesTheRunAcrossProcesses) {
  Scratch scratch;
  const fs::path root = scratch.temporary().parent_path();
  const std::string list = (root / "whole").string();
  // The list does not exist yet and is created by this run. Writing a list excuses nothing, so the
  // run still has to end with code 1.
  const proc::Output first =
      run_suite(scratch, "success_exit_1", "*", {"--write-known-failures=" + list});
  ASSERT_EQ(first.status.code, 1) << shown(first);
  const std::vector<std::string> written = list_entries(list);
  // GoogleTest prints a FAILED line for a test twice, once when it ends and once in the closing
  // summary, hence the division by 2. Each failed test must have given one entry.
  EXPECT_EQ(written.size(), count(first.standard_output, "[  FAILED  ] native_vesk.") / 2)
      << shown(first);
  // With fewer than two entries, the comparison with the list merged from single-test runs would
  // prove little.
  ASSERT_GE(written.size(), 2u);
  EXPECT_NE(first.standard_output.find("known failures written to " + list), std::string::npos);

  const proc::Output again =
      run_suite(scratch, "success_exit_1", "*", {"--known-failures=" + list});
  EXPECT_EQ(again.status.code, 0) << shown(again);
  // A known failure is reported as skipped, and that line is also printed twice per test, at its
  // end and in the summary.
  EXPECT_EQ(count(again.standard_output, "[  SKIPPED ] native_vesk."), 2 * written.size());

  // Each shard runs a part of the tests against the complete list. Entries for tests that fall to
  // another shard must not count against it.
  for (const char* index : {"0", "1", "2"}) {
    const proc::Output shard =
        run_suite(scratch, "success_exit_1", "*", {"--known-failures=" + list},
                  {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", index}});
    EXPECT_EQ(shard.status.code, 0) << "shard " << index << shown(shard);
  }

  const std::string per_test = (root / "per-test").string();
  // The names come from the suite itself. In GoogleTest's listing the suite name stands at the
  // left margin and each test is indented by two spaces, which the loop uses to tell them apart.
  const proc::Output listing = run_suite(scratch, "", "*", {"--gtest_list_tests"});
  for (const std::string& line : split(listing.standard_output, '\n')) {
    if (line.starts_with("  ")) {
      // substr(2) removes the indentation and leaves the bare test name. All these processes write
      // to the same file one after another, so each has to keep the entries it finds there.
      const proc::Output one = run_suite(scratch, "success_exit_1", line.substr(2),
                                         {"--write-known-failures=" + per_test});
      // The exit code is left unchecked because it differs by test: some fail in this mode and
      // some pass.
      EXPECT_FALSE(one.timed_out) << line;
    }
  }
  // Both sides are sorted lists without comments, so this compares the entries and ignores the
  // order in which the processes added them.
  EXPECT_EQ(list_entries(per_test), written);

  // The empty mode is the tool without the fault, so each listed test now passes, and each entry
  // must be reported as out of date.
  const proc::Output fixed = run_suite(scratch, "", "*", {"--known-failures=" + list});
  EXPECT_EQ(fixed.status.code, 1) << shown(fixed);
  EXPECT_EQ(count(fixed.standard_output, "unexpected pass: listed as a known failure"),
            written.size());
  EXPECT_TRUE(entries(scratch.temporary()).empty());
}

// A tool whose failure quotes the test's random home, its .nbx and the
// temporary directory (and a literal $): the list written from one run
// holds placeholders for them and turns the next run, in fresh homes,
// green. Given by its full name, or through VESK_KNOWN_FAILURES as ctest's
// runs give it, the line works the same; a known failure says so on a line
// of its own, for reports that keep only the output.
TEST(KnownFailures, AFailureQuotingTheHomeMatchesInTheNextRun) {
  Scratch scratch;
  const fs::path root = scratch.temporary().parent_path();
  const fs::path tool = root / "home-quoting-vesk";
  // The shell fills in the variables when the tool runs, so the message holds real paths that
  // change with every home. $2 is the perch id after the subcommand. \\$5 reaches the script as
  // \$5 and is printed as a plain $5, a dollar sign that must not be taken for a placeholder.
  std::ofstream(tool) << "#!/bin/sh\n"
                         "echo \"no perch at $NBX_HOME/veskery/$2 (home $HOME, temp $TMPDIR,"
                         " cost \\$5)\" >&2\n"
                         "exit 1\n";
  // The stream above is already closed here. That matters for more than the content, as Linux
  // refuses to execute a file that is still open for writing.
  fs::permissions(tool, fs::perms::owner_all);
  const std::string list = (root / "list").string();
  const std::vector<std::string> tool_flag = {"--vesk-bin=" + tool.string()};
  // Puts the --vesk-bin flag in front of a run's own arguments, so all the runs in this test use
  // the script written above.
  const auto with = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), tool_flag.begin(), tool_flag.end());
    return arguments;
  };
  const proc::Output first =
      run_suite(scratch, "", "native_stop_nonexistent", with({"--write-known-failures=" + list}));
  ASSERT_EQ(first.status.code, 1) << shown(first);
  const std::vector<std::string> written = list_entries(list);
  ASSERT_EQ(written.size(), 1u) << shown(first);
  // The .nbx directory lies in the home, and the home lies in the TMPDIR, so this text results
  // only if the innermost path is recognised first; otherwise it would begin with $HOME/.nbx or
  // $TMPDIR. The literal dollar is written as \$, and the reason is a text for the user to
  // replace.
  EXPECT_EQ(written[0],
            "native_stop_nonexistent \"stop_nonexistent stderr should contain "
            "'STOPPED:nosuchid', got: no perch at $NBX_HOME/veskery/nosuchid (home $HOME, temp "
            "$TMPDIR, cost \\$5)\" (give the reason)");

  const proc::Output again =
      run_suite(scratch, "", "native_stop_nonexistent", with({"--known-failures=" + list}));
  EXPECT_EQ(again.status.code, 0) << shown(again);
  EXPECT_NE(again.standard_output.find("[ KNOWN FAILURE ] native_vesk.native_stop_nonexistent: "
                                       "(give the reason) (listed at " +
                                       list + ":5)\n"),
            std::string::npos)
      << shown(again);
  // Where the skip is reported: the test's own place, as a failure's.
  EXPECT_NE(again.standard_output.find("\ntests/native_vesk.cpp:"), std::string::npos)
      << shown(again);
  // Together with the check above, this requires the source path to be relative: it starts its
  // line with "tests/", and nowhere does a directory stand in front of it.
  EXPECT_EQ(again.standard_output.find("/tests/native_vesk.cpp:"), std::string::npos)
      << shown(again);

  // No flag is given here, so only the variable can supply the list. Without it, the run would end
  // with code 1.
  const proc::Output through_variable =
      run_suite(scratch, "", "native_stop_nonexistent", with({}), {{"VESK_KNOWN_FAILURES", list}});
  EXPECT_EQ(through_variable.status.code, 0) << shown(through_variable);
  const proc::Output flag_over_variable =
      run_suite(scratch, "", "native_stop_nonexistent", with({"--known-failures=" + list}),
                {{"VESK_KNOWN_FAILURES", (root / "absent").string()}});
  // The variable names a file that does not exist, so code 0 shows that the flag was followed.
  EXPECT_EQ(flag_over_variable.status.code, 0) << shown(flag_over_variable);
  // What ctest is given for -DVESK_KNOWN_FAILURES gives way to the variable.
  const proc::Output variable_over_configured =
      run_suite(scratch, "", "native_stop_nonexistent",
                with({"--configured-known-failures=" + (root / "absent").string()}),
                {{"VESK_KNOWN_FAILURES", list}});
  EXPECT_EQ(variable_over_configured.status.code, 0) << shown(variable_over_configured);

  const std::string full = (root / "full").string();
  // `written[0]` starts with the short test name, so putting "native_vesk." before it gives the
  // same entry under the full name.
  std::ofstream(full) << "native_vesk." << written[0] << "\n";
  const proc::Output by_full_name =
      run_suite(scratch, "", "native_stop_nonexistent", with({"--known-failures=" + full}));
  EXPECT_EQ(by_full_name.status.code, 0) << shown(by_full_name);

  // A $ that is no placeholder is refused, pointing at the escape.
  std::ofstream(full) << "native_stop_nonexistent \"got: $HOMEWARD $5\" x\n";
  // $HOMEWARD starts like $HOME but is a longer word, so this list also checks that a placeholder
  // has to match as a whole.
  const proc::Output stray_dollar =
      run_suite(scratch, "", "native_stop_nonexistent", with({"--known-failures=" + full}));
  EXPECT_EQ(stray_dollar.status.code, 2) << shown(stray_dollar);
  EXPECT_NE(stray_dollar.standard_error.find("write a literal one as \\$"), std::string::npos)
      << shown(stray_dollar);
  EXPECT_TRUE(entries(scratch.temporary()).empty());
}

// The summary counts only the groups that ran a test, and --help names
// what the environment sets.
TEST(Summary, NamesOnlyTheGroupsThatRan) {
  Scratch scratch;
  const proc::Output output = run_suite(scratch, "", "native_list_empty", {});
  EXPECT_EQ(output.status.code, 0) << shown(output);
  // The one selected test belongs to this group, so its line must show one pass and zeros for the
  // rest.
  EXPECT_NE(output.standard_output.find("  perch lifecycle         1 passed,  0 failed,  0 known "
                                        "failures\n"),
            std::string::npos)
      << shown(output);
  // No test of this group was selected, so a line of zeros for it must not be printed either.
  EXPECT_EQ(output.standard_output.find("  polls "), std::string::npos) << shown(output);
  const proc::Output help = run_suite(scratch, "", "*", {"--help"});
  for (const char* named :
       {"VESK_KEEP_HOME", "VESK_CLI_TIMEOUT", "VESK_KNOWN_FAILURES", "--vesk-timeout", "TMPDIR"}) {
    EXPECT_NE(help.standard_output.find(named), std::string::npos) << named << shown(help);
  }
}

// A run is bounded by --vesk-timeout (or VESK_CLI_TIMEOUT), and a run ended
// at its bound is ended with its process group: a wrapper's own child, which
// would otherwise run on with parent 1, goes too.
TEST(Bound, AHungRunEndsWithEveryProcessOfItsGroup) {
  // Both rounds and the refused values share this scratch directory. The process id file is
  // written with '>', so the second round replaces the first one's number.
  Scratch scratch;
  const fs::path root = scratch.temporary().parent_path();
  const fs::path pid_file = root / "sleeper";
  // The sleeper gets /dev/null for all three streams so that it does not hold the run's output
  // open, which would lead to a different diagnosis. $! is its process id, and `wait` keeps the
  // wrapper alive, so the run lasts until the bound ends it. The tool itself is not started.
  const std::string wrapper = "/bin/sh -c 'sleep 1000 </dev/null >/dev/null 2>&1 & echo $! >" +
                              pid_file.string() + "; wait' wrapper";
  // The same bound is given once as a flag and once through the environment, and both must lead to
  // the same failure.
  for (const auto& [arguments, environment] :
       {std::pair(std::vector<std::string>{"--vesk-timeout=0.5"}, Environment{}),
        std::pair(std::vector<std::string>{}, Environment{{"VESK_CLI_TIMEOUT", "0.5"}})}) {
    std::vector<std::string> all = arguments;
    all.push_back("--vesk-wrapper=" + wrapper);
    const auto start = proc::Clock::now();
    const proc::Output output = run_suite(scratch, "", "native_list_empty", all, environment);
    // Well above the bound of 0.5 s, to allow for a slow machine, and well below the 1000 s of the
    // sleeper, so a bound that has no effect is noticed.
    EXPECT_LT(proc::Clock::now() - start, 30s) << shown(output);
    EXPECT_EQ(output.status.code, 1) << shown(output);
    EXPECT_NE(output.standard_output.find("did not finish within 0.5 s and was killed with its "
                                          "process group"),
              std::string::npos)
        << shown(output);
    std::ifstream file(pid_file);
    pid_t sleeper = 0;
    ASSERT_TRUE(file >> sleeper) << shown(output);
    bool ended = false;
    // Up to 100 looks with 20 ms between them, about 2 s in all. The signal may already be sent
    // while the process is still on its way out.
    for (int tries = 0; tries < 100 && !ended; ++tries) {
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string text;
      // Ended means that its stat file cannot be read any more or that it shows state Z. The
      // killed child may stay a zombie until its new parent reaps it, and that must not count as
      // running.
      ended = !std::getline(stat, text) || text.find(") Z ") != std::string::npos;
      if (!ended) {
        std::this_thread::sleep_for(20ms);
      }
    }
    // Keeps a failed check from leaving a process asleep for 1000 s. `ended` is not changed, so
    // the failure is still reported.
    if (!ended) {
      ::kill(sleeper, SIGKILL);
    }
    EXPECT_TRUE(ended) << "the wrapper's child was left running";
  }
  // Zero, a negative number, no number, a number that is too large and an empty value. Each must
  // be refused like any other bad argument, with code 2 and a single line.
  for (const std::string bad : {"0", "-1", "x", "1e9", ""}) {
    const proc::Output output =
        run_suite(scratch, "", "native_list_empty", {"--vesk-timeout=" + bad});
    EXPECT_EQ(output.status.code, 2) << bad << shown(output);
    EXPECT_EQ(count(output.standard_error, "\n"), 1u) << shown(output);
  }
}

// ---- A home that cannot be written --------------------------------------------

// With no file allowed to grow past 0 bytes (and SIGXFSZ ignored), writing the
// home's settings fails; the failure names the reason the failing call gave.
TEST(HomeFiles, AFailedWriteNamesItsOwnReason) {
  Scratch scratch;
  proc::Command command;
  command.program = "/bin/sh";
  // After -c SCRIPT the next argument becomes $0, here the suite's path, and the rest become "$@",
  // so exec starts the suite with its flags. The limit and the ignored signal both survive exec.
  // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the process, so
  // the suite can report it.
  command.arg("-c")
      .arg("trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"")
      .arg(SELFTEST_SUITE_STANDIN)
      .arg("--gtest_filter=native_vesk.native_list_empty")
      .arg("--gtest_color=no");
  command.unset_env("GTEST_FILTER").unset_env("VESK_CLI_BIN").unset_env("VESK_CLI_WRAPPER");
  command.set_env(std::string(standin::kTraceVariable), scratch.trace().string())
      .set_env("TMPDIR", scratch.temporary().string());
  const proc::Output output = proc::run(command, proc::Clock::now() + kSuiteDeadline);
  EXPECT_EQ(output.status.code, 1) << shown(output);
  const std::optional<std::string> failure =
      failure_text(output.standard_output, "native_list_empty");
  ASSERT_TRUE(failure.has_value()) << shown(output);
  // If there is no transcript, find gives npos and substr keeps the whole text, so the comparison
  // below still works on it.
  const std::string head = failure->substr(0, failure->find(kTranscriptStart));
  // regex_match must cover the whole text, so nothing may stand before or after the message. The
  // reason is EFBIG's; a later call's error reported in its place would not match.
  EXPECT_TRUE(std::regex_match(
      masked(head, scratch.temporary()),
      std::regex("an unexpected error occurred: cannot write TMP/vesk-home-X/\\.claude/"
                 "settings\\.json: " +
                 std::string(std::strerror(EFBIG)))))
      << head;
  // Writing the home comes before the first run of the tool, so a failure there must leave no
  // trace of a run.
  EXPECT_TRUE(trace_lines(scratch.trace()).empty()) << "the tool ran";
  EXPECT_TRUE(entries(scratch.temporary()).empty());
}

// ---- An installed suite moved elsewhere -------------------------------------------

// The suite installed beside a tool named vesk, as `cmake --install` lays
// them out, then moved: it tests the vesk beside it where it now lies.
TEST(Relocation, AMovedInstallTestsTheToolBesideIt) {
  Scratch scratch;
  const fs::path root = scratch.temporary().parent_path();
  fs::create_directories(root / "first" / "bin");
  // Copied under the names of a real installation, because the suite looks for a tool called vesk
  // in the directory it lies in itself.
  for (const auto& [from, to] : {std::pair{SELFTEST_SUITE_RELOCATABLE, "native_vesk"},
                                 std::pair{SELFTEST_STANDIN, "vesk"}}) {
    fs::copy_file(from, root / "first" / "bin" / to);
    fs::permissions(root / "first" / "bin" / to, fs::perms::owner_all);
  }
  // After the move the first directory no longer exists. A suite that had kept the path of its
  // first place would find no tool there.
  fs::rename(root / "first", root / "moved");
  const fs::path suite = root / "moved" / "bin" / "native_vesk";
  const proc::Output output = run_suite(scratch, "check_home_files", "*", {}, {}, suite.string());
  EXPECT_EQ(output.status.code, 0) << shown(output);
  EXPECT_EQ(count(output.standard_output, "[       OK ] native_vesk."),
            static_cast<std::size_t>(kSuiteTestCount))
      << shown(output);
  EXPECT_NE(output.standard_error.find("testing the vesk at " + (root / "moved/bin/vesk").string() +
                                       " (built in, beside this program)"),
            std::string::npos)
      << shown(output);
  // The report must also quote the tool's version line, which shows that the tool found was asked
  // for it and not just named by its path.
  EXPECT_NE(output.standard_output.find("its --version: " + std::string(standin::kVersionLine)),
            std::string::npos)
      << shown(output);
  for (const std::string& line : trace_lines(scratch.trace())) {
    EXPECT_FALSE(line.starts_with(standin::kTraceMismatch)) << line;
  }
}

// The lambda makes the row's own name the test's suffix instead of its number, so a row can be
// selected by name and keeps that name when rows are added before it.
INSTANTIATE_TEST_SUITE_P(Rows, SuiteVerdict, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// Gives this process a standard input that never ends: a run the suite
// wrongly hands its own input then waits for ever, which the closed-stdin
// check and the deadlines turn into a failure instead of a pass.
void keep_stdin_open_and_silent() {
  int ends[2];
  // dup2 gives a descriptor without the close-on-exec flag, so standard input can be inherited
  // while both original ends are closed in any program started from here. The suite therefore
  // cannot hold the writing end itself.
  if (pipe2(ends, O_CLOEXEC) != 0 || dup2(ends[0], STDIN_FILENO) < 0) {
    std::perror("cannot replace standard input");
    // Going on with the old input could let a faulty suite pass unnoticed, so the program stops
    // before any test has run.
    std::exit(2);
  }
  ::close(ends[0]);
  // ends[1] stays open, unwritten, until the process ends.
}

}  // namespace

// The flags are parsed first, and the input is replaced before the first test, because commands
// started earlier would still get the original standard input.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  keep_stdin_open_and_silent();
  return RUN_ALL_TESTS();
}
