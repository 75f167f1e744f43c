// The fault run against stand-ins that each break one guarantee (the test
// build of the reference tool, told which by VESK_SABOTAGE): each must be
// caught in its own class and no other. And against the reference tool, with
// and without faults: no class may fail.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "faults_selftest_paths.h"
#include "proc/process.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kClasses[] = {"lost",    "doubled", "reordered", "invented",
                                    "corrupted", "crashed", "hung",     "left running"};

struct Row {
  std::string sabotage;  // empty: the tool keeps every rule
  std::string caught_as;  // empty: nothing may be caught
  bool faults = true;
  std::string seed = "1";
  std::vector<std::string> workload = {"--seconds", "4"};
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << (row.sabotage.empty() ? "reference" : row.sabotage);
}

std::size_t class_count(const std::string& report, const std::string& name) {
  const std::regex line("\n  " + name + ": ([0-9]+)\n");
  std::smatch match;
  if (!std::regex_search(report, match, line)) {
    ADD_FAILURE() << "no count for " << name << " in the report:\n" << report;
    return 0;
  }
  return std::stoul(match[1]);
}

class FaultRunTest : public testing::TestWithParam<Row> {};

// A sanitized tool runs a few times a second; a short run of it meets too
// few of the windows a stand-in needs. The other builds prove the stand-ins;
// here the reference rows still run, sanitized.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_P(FaultRunTest, CatchesExactlyTheBrokenRule) {
  const Row& row = GetParam();
  if (kSanitized && !row.sabotage.empty()) {
    GTEST_SKIP() << "a sanitized stand-in is too slow to meet its window in a short run";
  }
  proc::Command command{FAULTS_PROGRAM};
  command.arg(std::string("--vesk-bin=") + FAULTS_TOOL).arg("--seed").arg(row.seed);
  for (const std::string& argument : row.workload) {
    command.arg(argument);
  }
  if (!row.faults) {
    command.arg("--no-faults");
  }
  if (row.sabotage.empty()) {
    command.unset_env("VESK_SABOTAGE");
  } else {
    command.set_env("VESK_SABOTAGE", row.sabotage);
  }
  command.unset_env("VESK_FAILPOINT").unset_env("VESK_CLI_BIN").unset_env("VESK_CLI_WRAPPER");
  const proc::Output output = proc::run(command, proc::Clock::now() + 120s);
  ASSERT_FALSE(output.timed_out) << output.standard_output;
  const std::string& report = output.standard_output;
  // With no report, what the program said is all there is to go on: first.
  ASSERT_NE(report.find("verdict: "), std::string::npos)
      << "no report; the fault run ended with " << output.status.describe() << ", saying:\n"
      << output.standard_error << "\nand printing:\n" << report;
  for (const char* name : kClasses) {
    const std::size_t count = class_count(report, name);
    if (name == row.caught_as) {
      EXPECT_GT(count, 0u) << name << " not caught:\n" << report;
    } else {
      EXPECT_EQ(count, 0u) << name << " caught:\n" << report;
    }
  }
  EXPECT_EQ(output.status.code, row.caught_as.empty() ? 0 : 1)
      << output.standard_error << "\n" << report;
  EXPECT_NE(report.find(row.caught_as.empty() ? "verdict: HOLDS" : "verdict: VIOLATED"),
            std::string::npos);
  if (!row.caught_as.empty()) {
    EXPECT_NE(report.find("witnesses of " + row.caught_as), std::string::npos) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(
    StandIns, FaultRunTest,
    testing::Values(Row{"lose-on-signal", "lost"}, Row{"keep-printed", "doubled"},
                    Row{"print-twice", "doubled"},
                    // One perch, so that its consumer meets both senders and
                    // the swap stand-in soon finds two messages of one.
                    Row{"swap", "reordered", true, "1",
                        {"--seconds", "6", "--perches", "1", "--senders", "2"}},
                    Row{"invent", "invented"}, Row{"flip-byte", "corrupted"},
                    Row{"ack-then-fail", "lost"}, Row{"die-of-signal", "crashed"},
                    Row{"hang", "hung", true, "1", {"--seconds", "4", "--bound", "2"}},
                    Row{"leave-running", "left running"},
                    Row{"", "", true, "2"}, Row{"", "", false, "3"}),
    [](const testing::TestParamInfo<Row>& info) {
      std::string name = info.param.sabotage.empty()
                             ? std::string(info.param.faults ? "reference_with_faults"
                                                             : "reference_without_faults")
                             : info.param.sabotage;
      for (char& c : name) {
        c = c == '-' ? '_' : c;
      }
      return name;
    });

// A tool that cannot even set a perch up must not pass for one that holds.
TEST(FaultRunOptionsTest, RefusesToJudgeAToolThatCannotSetUp) {
  proc::Command command{FAULTS_PROGRAM};
  command.arg("--vesk-bin=/bin/false").arg("--seconds").arg("1");
  const proc::Output output = proc::run(command, proc::Clock::now() + 60s);
  EXPECT_EQ(output.status.code, 2) << output.standard_output;
  EXPECT_NE(output.standard_error.find("could not be set up"), std::string::npos)
      << output.standard_error;
}

TEST(FaultRunOptionsTest, RefusesWhatItCannotRun) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--seconds", "0"}, {"--senders", "x"}, {"--bogus"}, {"--seed"}}) {
    proc::Command command{FAULTS_PROGRAM};
    command.arg(std::string("--vesk-bin=") + FAULTS_TOOL);
    for (const std::string& argument : arguments) {
      command.arg(argument);
    }
    const proc::Output output = proc::run(command, proc::Clock::now() + 30s);
    EXPECT_EQ(output.status.code, 2) << arguments.front();
    EXPECT_NE(output.standard_error.find("native_vesk_faults: "), std::string::npos);
    EXPECT_EQ(output.standard_error.find('\n'), output.standard_error.size() - 1)
        << "one line: " << output.standard_error;
  }
}

}  // namespace
