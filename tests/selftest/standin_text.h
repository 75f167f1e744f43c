// Texts the stand-in writes that the self-test table quotes back, kept in one
// place so that the expected failure texts cannot drift from what is printed.
#pragma once

#include <string_view>

namespace standin {

// Chooses the behaviour; unset or empty means the correct one.
constexpr std::string_view kModeVariable = "VESK_STANDIN_MODE";
// A file the stand-in appends one line to per run and per check, for the runner.
constexpr std::string_view kTraceVariable = "VESK_STANDIN_TRACE";

constexpr std::string_view kResolutionError =
    "Could not determine your perch: VESK_SESSION_ID is not set and no id was given.\n";
constexpr std::string_view kSendHint = "To name the sender, run: vesk send TARGET FROM\n";

// Written first by every `live` run in the two usage modes.
constexpr std::string_view kUsageHint = "hint: for the options, see Usage: vesk live --help\n";
constexpr std::string_view kLowercaseUsageHint =
    "hint: for the options, see usage: vesk live --help\n";

// What `--version` prints.
constexpr std::string_view kVersionLine = "vesk stand-in 1.0";

// Written in place of every status token in the tokens_missing mode.
constexpr std::string_view kTokenReplacement = "done";

// Starts the report of a failed scaffolding check. It leads with "Usage:" so
// that the live tests, which look for nothing else, notice it too.
constexpr std::string_view kCheckFailed = "Usage: stand-in check failed: ";
constexpr int kCheckFailedExitCode = 99;

// Trace lines: "run PID ARGS...", "ok CHECK", "mismatch CHECK: DETAIL".
constexpr std::string_view kTraceRun = "run ";
constexpr std::string_view kTraceOk = "ok ";
constexpr std::string_view kTraceMismatch = "mismatch ";

// The only directory name the stand-in deletes its own executable from.
constexpr std::string_view kRemovableDirectory = "vanishing";

}  // namespace standin
