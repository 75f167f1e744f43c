// The fault run against stand-ins that each break one guarantee (the test
// build of the reference tool behind vesk-standin, told which by
// VESK_SABOTAGE): each must be caught in its own class and no other. And
// against the reference tool, with and without faults: no class may fail.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "faults_selftest_paths.h"
#include "proc/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kClasses[] = {
    "lost",        "doubled", "reordered",    "invented",          "corrupted",
    "misreported", "refused", "slow to wake", "woken by deferred", "wide window",
    "crashed",     "hung",    "left running", "overflow"};

struct Row {
  std::string sabotage;   // empty: the reference tool itself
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

// A fresh directory, removed with all it holds at the end of the test.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "vesk-selftest-cwd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchDirectory() {
    std::error_code error;
    if (!path_.empty()) {
      fs::remove_all(path_, error);
    }
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The fault run started in `directory` (proc::Command has no working
// directory of its own, so env sets it), against the stand-in breaking
// `sabotage`, or against the reference tool when that is empty.
proc::Command fault_run(const fs::path& directory, const std::string& sabotage) {
  proc::Command command{"/usr/bin/env"};
  command.arg("-C").arg(directory.string()).arg(FAULTS_PROGRAM);
  command.arg(std::string("--vesk-bin=") + (sabotage.empty() ? FAULTS_TOOL : FAULTS_STANDIN));
  if (sabotage.empty()) {
    command.unset_env("VESK_SABOTAGE");
  } else {
    command.set_env("VESK_SABOTAGE", sabotage);
  }
  command.unset_env("VESK_FAILPOINT").unset_env("VESK_CLI_BIN").unset_env("VESK_CLI_WRAPPER");
  return command;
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
  const ScratchDirectory started_in;
  ASSERT_FALSE(started_in.path().empty()) << "no scratch directory";
  proc::Command command = fault_run(started_in.path(), row.sabotage);
  command.arg("--seed").arg(row.seed);
  for (const std::string& argument : row.workload) {
    command.arg(argument);
  }
  if (!row.faults) {
    command.arg("--no-faults");
  }
  const proc::Output output = proc::run(command, proc::Clock::now() + 120s);
  ASSERT_FALSE(output.timed_out) << output.standard_output;
  const std::string& report = output.standard_output;
  // With no report, what the program said is all there is to go on: first.
  ASSERT_NE(report.find("verdict: "), std::string::npos)
      << "no report; the fault run ended with " << output.status.describe() << ", saying:\n"
      << output.standard_error << "\nand printing:\n"
      << report;
  for (const char* name : kClasses) {
    const std::size_t count = class_count(report, name);
    if (name == row.caught_as) {
      EXPECT_GT(count, 0u) << name << " not caught:\n" << report;
    } else {
      EXPECT_EQ(count, 0u) << name << " caught:\n" << report;
    }
  }
  EXPECT_EQ(output.status.code, row.caught_as.empty() ? 0 : 1) << output.standard_error << "\n"
                                                               << report;
  EXPECT_NE(report.find(row.caught_as.empty() ? "verdict: HOLDS" : "verdict: VIOLATED"),
            std::string::npos);
  if (!row.caught_as.empty()) {
    EXPECT_NE(report.find("witnesses of " + row.caught_as), std::string::npos) << report;
  }
  // Every run works in the home, whatever it writes where it is started.
  EXPECT_TRUE(fs::is_empty(started_in.path())) << "the fault run wrote where it was started";
}

// Rare breakages need more runs to show.
const std::vector<std::string> kLongRun = {"--seconds", "10"};

INSTANTIATE_TEST_SUITE_P(
    StandIns, FaultRunTest,
    testing::Values(
        Row{"lose-on-signal", "lost"}, Row{"keep-printed", "doubled"},
        Row{"print-twice", "doubled"},
        // One perch, so that its consumer meets both senders and the swap
        // stand-in's backlog soon holds two messages of one.
        Row{"swap", "reordered", true, "1", {"--seconds", "6", "--perches", "1", "--senders", "2"}},
        Row{"invent", "invented"}, Row{"flip-byte", "corrupted"}, Row{"ack-then-fail", "lost"},
        Row{"lose-rare", "lost", true, "1", kLongRun},
        Row{"lose-large", "lost", true, "1", kLongRun}, Row{"strip-final-line-feed", "corrupted"},
        Row{"unconfirmed", "misreported"}, Row{"die-of-signal", "crashed"},
        Row{"hang", "hung", true, "1", {"--seconds", "4", "--bound", "2"}},
        Row{"leave-running", "left running"}, Row{"slow-commit", "wide window"},
        Row{"commit-before-print", "lost", true, "1", kLongRun}, Row{"slow-wake", "slow to wake"},
        Row{"deferred-wakes", "woken by deferred"},
        // Its probe needs a stop, and a short run under load may make only one.
        Row{"stop-does-nothing", "misreported", true, "1", kLongRun}, Row{"refuse-most", "refused"},
        Row{"refuse-rare", "refused", true, "1", kLongRun},
        // Unsynced but stored and said so: what a sound tool may do.
        Row{"sent-unsynced", ""}, Row{"print-endlessly", "overflow"},
        Row{"unclosed-tags", "corrupted"}, Row{"kill-group", "crashed"},
        // Marks the directory it runs in, which must be the home.
        Row{"write-cwd", ""}, Row{"", "", true, "2"}, Row{"", "", false, "3"}),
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

// Empty for a process's file that fails to read because the process went.
std::string file_text(const fs::path& path) {
  try {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Live processes (zombies are already gone) whose environment holds `entry`
// or whose command line names `text`.
std::vector<std::string> processes_with(const std::string& entry, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = file_text(process.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") {
      continue;
    }
    std::string command_line = file_text(process.path() / "cmdline");
    const std::string environment = file_text(process.path() / "environ");
    if (environment.find(entry + '\0') != std::string::npos ||
        command_line.find(text) != std::string::npos) {
      std::replace(command_line.begin(), command_line.end(), '\0', ' ');
      found.push_back(name + ": " + command_line);
    }
  }
  return found;
}

// A stand-in that kills the checker itself: its supervisor still ends every
// process the run left and removes the home, and gives no verdict.
TEST(FaultRunSupervisorTest, OutlivesAKilledChecker) {
  if (kSanitized) {
    GTEST_SKIP() << "the stand-ins are proved on the unsanitized build";
  }
  const ScratchDirectory started_in;
  ASSERT_FALSE(started_in.path().empty()) << "no scratch directory";
  // Set for this fault run alone, so its processes can be told from any other's.
  const std::string mark = "VESK_SELFTEST_RUN=" + started_in.path().string();
  proc::Command command = fault_run(started_in.path(), "kill-parent");
  command.set_env("VESK_SELFTEST_RUN", started_in.path().string());
  command.arg("--seconds").arg("4");
  const proc::Output output = proc::run(command, proc::Clock::now() + 120s);
  ASSERT_FALSE(output.timed_out) << output.standard_error;
  EXPECT_EQ(output.status.code, 2) << output.standard_error;
  EXPECT_EQ(output.standard_output.find("verdict: "), std::string::npos) << output.standard_output;
  EXPECT_NE(output.standard_error.find("checker was ended by SIGKILL"), std::string::npos)
      << output.standard_error;
  std::smatch home;
  const std::regex named_home("home (/\\S*vesk-faults-[A-Za-z0-9]+)");
  ASSERT_TRUE(std::regex_search(output.standard_error, home, named_home)) << output.standard_error;
  EXPECT_FALSE(fs::exists(home[1].str())) << home[1].str() << " was left";
  const std::vector<std::string> left = processes_with(mark, home[1].str());
  EXPECT_TRUE(left.empty()) << "left running: " << testing::PrintToString(left);
}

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

// As native_vesk does: a mistyped option names the one it is closest to, in
// one line, before anything runs (a mistyped --vesk-bin must not quietly
// test the built-in tool), and --version is answered as its siblings do.
TEST(FaultRunOptionsTest, NamesTheOptionAMistypedOneIsClosestTo) {
  const struct {
    std::string argument;
    std::string named;
  } cases[] = {{"--vesk-bi=/x", "unknown option '--vesk-bi=/x'; did you mean --vesk-bin?"},
               {"--sedd", "did you mean --seed?"},
               {"--no-fault", "did you mean --no-faults?"},
               {"stray", "unexpected argument 'stray'"}};
  for (const auto& each : cases) {
    proc::Command command{FAULTS_PROGRAM};
    command.arg(each.argument);
    const proc::Output output = proc::run(command, proc::Clock::now() + 30s);
    EXPECT_EQ(output.status.code, 2) << each.argument;
    EXPECT_EQ(output.standard_output, "") << each.argument;
    EXPECT_NE(output.standard_error.find(each.named), std::string::npos) << output.standard_error;
    EXPECT_EQ(output.standard_error.find('\n'), output.standard_error.size() - 1)
        << "one line: " << output.standard_error;
  }
  proc::Command version{FAULTS_PROGRAM};
  version.arg("--version");
  const proc::Output output = proc::run(version, proc::Clock::now() + 30s);
  EXPECT_EQ(output.status.code, 0) << output.standard_error;
  EXPECT_TRUE(output.standard_output.starts_with("native_vesk_faults ")) << output.standard_output;
}

// A relative --vesk-bin is taken from the working directory, and says so.
TEST(FaultRunOptionsTest, TakesARelativeToolFromTheWorkingDirectory) {
  const std::filesystem::path tool(FAULTS_TOOL);
  proc::Command command{FAULTS_PROGRAM};
  command.arg("--vesk-bin=./" + tool.filename().string()).arg("--seconds").arg("1");
  command.arg("--no-faults").arg("--senders").arg("1").arg("--perches").arg("1");
  command.in_directory(tool.parent_path().string());
  // The history's stderr is escaped once, as JSON: "READY:p0\u000a" reads
  // back with a line feed, not a backslash and an n.
  char directory[] = "/tmp/vesk-faults-history-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string history = std::string(directory) + "/history.jsonl";
  command.arg("--history").arg(history);
  const proc::Output output = proc::run(command, proc::Clock::now() + 120s);
  EXPECT_EQ(output.status.code, 0) << output.standard_error << output.standard_output;
  std::ifstream file(history);
  const std::string records{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::filesystem::remove_all(directory);
  EXPECT_NE(records.find(R"("stderr":"READY:p0\u000a")"), std::string::npos)
      << records.substr(0, 2000);
  // Bodies may hold backslashes; the reference tool's stderr never does, so
  // an escaped backslash in a stderr field is an escape escaped again.
  const std::string field = R"("stderr":")";
  for (std::size_t at = records.find(field); at != std::string::npos;
       at = records.find(field, at + 1)) {
    std::size_t end = at + field.size();
    while (end < records.size() && records[end] != '"') {
      EXPECT_FALSE(records.compare(end, 2, R"(\\)") == 0)
          << "escaped twice: " << records.substr(at, 80);
      end += records[end] == '\\' ? 2 : 1;
    }
  }
  EXPECT_NE(output.standard_error.find("testing the vesk at " + tool.string() +
                                       " (from --vesk-bin, given as ./" + tool.filename().string() +
                                       " and taken from the working directory)"),
            std::string::npos)
      << output.standard_error;
}

}  // namespace
