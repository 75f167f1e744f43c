// The crash-point and power-cut modes against stand-ins that each break one
// promise (vesk-standin, told which by VESK_SABOTAGE): each must be caught in
// its own class and in no other, in the scenario and model that shows it.
// And against the reference tool, which must hold but for the one-step
// window at a poll's commit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "faults_selftest_paths.h"
#include "proc/process.h"

namespace {

using namespace std::chrono_literals;

const char* const kClasses[] = {"losing", "doubling", "inventing", "misreported", "wedged"};

struct Row {
  std::string name;
  std::string sabotage;  // empty: the reference tool
  std::vector<std::string> mode;
  std::string scenario;
  std::string model;      // the power-cut model whose line is read; empty: a crash-point line
  std::string caught_as;  // empty: nothing may be caught
  std::optional<std::size_t> window{};  // points in the one-step window, when checked
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

std::optional<std::string> strace_path() {
  for (const char* directory : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string candidate = std::string(directory) + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The counts of the report line for `scenario` (and `model`), by class.
std::map<std::string, std::size_t> counts_of(const std::string& report, const Row& row) {
  const std::string head =
      "\n  " + row.scenario + (row.model.empty() ? "" : ", " + row.model) + ": ";
  std::map<std::string, std::size_t> counts;
  // The report's line, after the progress line of the same start.
  const std::size_t at = report.rfind(head);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no line for " << row.scenario << " " << row.model << " in:\n" << report;
    return counts;
  }
  const std::string line = report.substr(at + 1, report.find('\n', at + 1) - at - 1);
  for (const char* name : kClasses) {
    std::smatch match;
    if (std::regex_search(line, match, std::regex("([0-9]+) " + std::string(name)))) {
      counts[name] = std::stoul(match[1]);
    } else {
      ADD_FAILURE() << "no count of " << name << " in: " << line;
    }
  }
  std::smatch match;
  counts["window"] = std::regex_search(line, match, std::regex("([0-9]+) in the one-step window"))
                         ? std::stoul(match[1])
                         : 0;
  return counts;
}

class EnumerationTest : public testing::TestWithParam<Row> {};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_P(EnumerationTest, CatchesExactlyTheBrokenRule) {
  const Row& row = GetParam();
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtimes make system calls of their own under strace";
  }
  if (!strace_path()) {
    GTEST_SKIP() << "strace is not installed (Debian package strace)";
  }
  proc::Command command{FAULTS_PROGRAM};
  command.arg(std::string("--vesk-bin=") + (row.sabotage.empty() ? FAULTS_TOOL : FAULTS_STANDIN));
  if (row.sabotage.empty()) {
    command.unset_env("VESK_SABOTAGE");
  } else {
    command.set_env("VESK_SABOTAGE", row.sabotage);
  }
  command.unset_env("VESK_FAILPOINT").unset_env("VESK_CLI_BIN").unset_env("VESK_CLI_WRAPPER");
  command.arg("--seed").arg("1").arg("--scenario").arg(row.scenario);
  for (const std::string& argument : row.mode) {
    command.arg(argument);
  }
  const proc::Output output = proc::run(command, proc::Clock::now() + 240s);
  ASSERT_FALSE(output.timed_out) << output.standard_output;
  const std::string& report = output.standard_output;
  if (report.find("verdict: ") == std::string::npos &&
      output.standard_error.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "ptrace is not permitted here: " << output.standard_error;
  }
  ASSERT_NE(report.find("verdict: "), std::string::npos)
      << "no report; ended with " << output.status.describe() << ", saying:\n"
      << output.standard_error << "\nand printing:\n"
      << report;
  const std::map<std::string, std::size_t> counts = counts_of(report, row);
  for (const char* name : kClasses) {
    const auto found = counts.find(name);
    const std::size_t count = found == counts.end() ? 0 : found->second;
    if (name == row.caught_as) {
      EXPECT_GT(count, 0u) << name << " not caught:\n" << report;
    } else {
      EXPECT_EQ(count, 0u) << name << " caught:\n" << report;
    }
  }
  if (row.window) {
    EXPECT_EQ(counts.at("window"), *row.window) << report;
  }
  EXPECT_EQ(output.status.code, row.caught_as.empty() ? 0 : 1) << report;
}

const std::vector<std::string> kCrashPoints = {"--crash-points", "--crash-signals", "TERM"};
const std::vector<std::string> kKillsAndErrors = {"--crash-points", "--crash-signals", "none"};
const std::vector<std::string> kPosix = {"--power-cut=posix"};
const std::vector<std::string> kExt4 = {"--power-cut=ext4-ordered"};

INSTANTIATE_TEST_SUITE_P(
    StandIns, EnumerationTest,
    testing::Values(
        // Every point of a deliver and a poll of the reference tool holds; a
        // poll has its one window, between its commit and its exit.
        Row{"reference_deliver", "", kCrashPoints, "deliver", "", "", 0},
        Row{"reference_poll", "", kCrashPoints, "poll", "", "", 1},
        Row{"sent_before_sync", "sent-before-sync", kKillsAndErrors, "deliver", "", "losing"},
        Row{"fail_after_publish", "fail-after-publish", kKillsAndErrors, "deliver", "",
            "misreported"},
        Row{"poll_deletes_as_printed", "poll-deletes-as-printed", kKillsAndErrors, "poll", "",
            "losing"},
        Row{"commit_before_print", "commit-before-print", kKillsAndErrors, "poll", "", "losing"},
        // Power cuts: what the reference tool left synced survives both models.
        Row{"reference_deliver_posix", "", kPosix, "deliver", "posix", ""},
        Row{"reference_deliver_ext4", "", kExt4, "deliver", "ext4-ordered", ""},
        Row{"reference_poll_posix", "", kPosix, "poll", "posix", ""},
        Row{"reference_poll_ext4", "", kExt4, "poll", "ext4-ordered", ""},
        // A delivery after a poll that waited: it rests on the poll's renames.
        Row{"reference_deliver_after_waiting_poll_posix", "", kPosix, "deliver-after-waiting-poll",
            "posix", ""},
        Row{"sent_before_sync_posix", "sent-before-sync", kPosix, "deliver", "posix", "losing"},
        Row{"sent_before_sync_ext4", "sent-before-sync", kExt4, "deliver", "ext4-ordered",
            "losing"},
        Row{"no_inbox_sync_posix", "no-inbox-sync", kPosix, "deliver", "posix", "losing"}),
    [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
