// Crash points of vesk's commands, enumerated rather than sampled, on the
// engine of native_vesk_faults --crash-points (tests/faults/crash_points.h):
// each command runs once under strace from a prepared home to learn its
// system calls; then, from the same state again, once per call with a signal
// or an I/O error injected at that call, and what it left is judged with a
// clean deliver, poll and list.
//
// VESK_CRASH_POINTS_BIN names another build of vesk to judge instead of the
// one built here, so an old build can be measured with the same test.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "child_test_util.h"
#include "faults/crash_points.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string tool_under_test() {
  const char* chosen = std::getenv("VESK_CRASH_POINTS_BIN");
  if (chosen != nullptr && *chosen != '\0') {
    return fs::absolute(chosen).string();
  }
  return VESK_PATH;
}

bool tool_was_chosen() {
  const char* chosen = std::getenv("VESK_CRASH_POINTS_BIN");
  return chosen != nullptr && *chosen != '\0';
}

std::string tool_description() {
  return tool_under_test() + (tool_was_chosen() ? " (VESK_CRASH_POINTS_BIN)" : "");
}

using faults::signal_name;

std::string describe(const proc::Output& out) {
  if (out.timed_out) {
    return "hung (killed after " + std::to_string(kHangDeadline.count()) + " s)";
  }
  return out.status.signal != 0 ? "died of " + signal_name(out.status.signal)
                                : "exit " + std::to_string(out.status.code);
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

std::optional<std::string> find_strace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / "strace";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return fs::absolute(candidate).string();
    }
  }
  return std::nullopt;
}

// Whether strace can run the tool here; empty when it can. A reason to skip
// comes back as such; anything else fails the test, since then the tool or
// the test is broken, not the machine.
struct Readiness {
  std::optional<std::string> skip;
  std::optional<std::string> failure;
};

const Readiness& readiness() {
  static const Readiness checked = [] {
    Readiness result;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (!tool_was_chosen()) {
      // The sanitizer runtimes make hundreds of calls of their own, and
      // LeakSanitizer's exit check needs ptrace, which strace holds.
      result.skip = "a sanitized vesk cannot be enumerated under strace; the default build does it";
      return result;
    }
#endif
    if (!find_strace()) {
      result.skip =
          "strace is not installed (Debian package strace): crash points cannot be injected";
      return result;
    }
    // Core files of tools killed on purpose would only litter the build tree.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
    proc::Command probe{*find_strace()};
    probe.arg("-f").arg("-qq").arg("-o").arg("/dev/null").arg(tool_under_test()).arg("--version");
    proc::Output out = proc::run(probe, hang_deadline());
    if (out.status.success() && contains(out.standard_output, "vesk")) {
      return result;
    }
    if (contains(out.standard_error, "ptrace") ||
        contains(out.standard_error, "Operation not permitted")) {
      result.skip =
          "ptrace is not permitted here, so strace cannot run: " + first_line(out.standard_error);
    } else {
      result.failure = "strace " + tool_under_test() + " --version: " + describe(out) +
                       ", stderr: " + out.standard_error;
    }
    return result;
  }();
  return checked;
}

// Skips a test that needs strace where it cannot work.
template <typename Base>
class NeedsStrace : public Base {
 protected:
  void SetUp() override {
    const Readiness& ready = readiness();
    if (ready.skip) {
      GTEST_SKIP() << *ready.skip;
    }
    ASSERT_FALSE(ready.failure) << *ready.failure;
  }
};

// The fault run's engine over the built vesk: every scenario's command from a
// prepared home, each recorded call with SIGKILL before it, the given
// signals at it and EIO and ENOSPC from each file call.
std::vector<faults::ScenarioTally> enumerate(const std::string& scenario,
                                             std::vector<int> signals) {
  faults::CrashPointSettings settings;
  settings.tool.words = {tool_under_test()};
  settings.tool.environment = [](const fs::path& home) {
    std::vector<std::string> environment = {"HOME=" + home.string(), "USERPROFILE=" + home.string(),
                                            "NBX_HOME=" + (home / ".nbx").string(),
                                            "VESK_SESSION_ID=crash-points", "LC_ALL=C"};
    if (const char* path = std::getenv("PATH")) {
      environment.push_back(std::string("PATH=") + path);
    }
    return environment;
  };
  settings.strace = *find_strace();
  settings.signals = std::move(signals);
  settings.only = {scenario};
  settings.jobs = std::max(1u, std::thread::hardware_concurrency());
  const TempDir work;
  settings.work = work.path();
  std::ostringstream progress;
  return faults::enumerate_crash_points(settings, progress);
}

struct Case {
  std::string scenario;
  std::vector<int> signals;
  std::size_t window = 0;  // SIGKILL between a poll's commit and its exit
};

void PrintTo(const Case& each, std::ostream* out) {
  *out << each.scenario;
}

class CrashPoints : public NeedsStrace<::testing::TestWithParam<Case>> {};

// Nothing lost, doubled, invented, misreported or wedged at any point; a
// poll's only window is the one step between its commit and its exit.
TEST_P(CrashPoints, HoldAtEveryPoint) {
  const Case& each = GetParam();
  const std::vector<faults::ScenarioTally> tallies = enumerate(each.scenario, each.signals);
  ASSERT_EQ(tallies.size(), 1u);
  const faults::ScenarioTally& tally = tallies.front();
  ::testing::Test::RecordProperty("points", static_cast<int>(tally.points));
  std::cout << "crash points of " << tool_description() << ": " << tally.name << ": "
            << tally.points << " points\n";
  EXPECT_TRUE(tally.skipped.empty()) << tally.skipped;
  EXPECT_GT(tally.points, 100u);
  EXPECT_TRUE(tally.holds()) << faults::render_crash_report(tallies);
  EXPECT_EQ(tally.window, each.window) << faults::render_crash_report(tallies);
}

// The signals a poll meets most, and one of the real-time ones.
const std::vector<int> kPollSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE};
const std::vector<int> kSignals = {SIGTERM, SIGHUP, SIGPIPE};

INSTANTIATE_TEST_SUITE_P(
    Engine, CrashPoints,
    ::testing::Values(Case{"deliver", kSignals}, Case{"send-deferred", kSignals},
                      Case{"deliver-after-poll", kSignals},
                      Case{"deliver-after-waiting-poll", kSignals}, Case{"reply", kSignals},
                      Case{"poll", kPollSignals, 1}, Case{"poll-no-wait", kSignals, 1},
                      Case{"stop", kSignals}, Case{"setup-new", kSignals},
                      Case{"setup-existing", kSignals}, Case{"reboot", kSignals},
                      Case{"cleanup-session", kSignals}, Case{"session-resume", kSignals}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.scenario;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint64_t status_mask(const std::string& status, const std::string& field) {
  std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) {
    throw std::runtime_error("no " + field + " in /proc/PID/status");
  }
  return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

// A waiting poll dies of no signal but SIGKILL and SIGSTOP: every signal that
// would end it is caught, blocked or ignored, whoever sends it.
TEST(CrashPoints, WaitingPollCatchesBlocksOrIgnoresEveryTerminatingSignal) {
  VeskHome home;
  ASSERT_TRUE(
      VeskHome::run_bounded(home.command_of(tool_under_test(), {"setup", "a"})).status.success());
  proc::Child poll = proc::Child::spawn(home.command_of(tool_under_test(), {"poll", "a"}));
  // Waiting: it holds poll.lock and sleeps.
  ASSERT_TRUE(eventually([&] {
    return (poll_lock_is_held(home.perch_dir("a")) && !is_stopped(poll.pid()) &&
            contains(read_text("/proc/" + std::to_string(poll.pid()) + "/stat"), ") S ")) ||
           poll.try_wait();
  }));
  ASSERT_FALSE(poll.try_wait()) << "the poll ended instead of waiting";
  std::string status = read_text("/proc/" + std::to_string(poll.pid()) + "/status");
  std::uint64_t covered =
      status_mask(status, "SigCgt") | status_mask(status, "SigBlk") | status_mask(status, "SigIgn");
  std::string fatal;
  for (int signal_number : faults::terminating_signals()) {
    if (((covered >> (signal_number - 1)) & 1) == 0) {
      fatal += " " + signal_name(signal_number);
    }
  }
  poll.kill();
  ASSERT_TRUE(poll.wait(hang_deadline()));
  EXPECT_EQ(fatal, "") << "these signals would kill a waiting poll";
}

}  // namespace
}  // namespace vesk
