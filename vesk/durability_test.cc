// What a power cut could undo: every directory a command makes is synced
// into its parent, and every sync checked, before the command reports
// success; and what an I/O error leaves is reported as it stands, neither
// done when it was not nor failed when it was. Seen through strace, which is
// skipped where it cannot run.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "child_test_util.h"
#include "files.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const char* strace_path() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return nullptr;
}

// `arguments` of vesk, run under strace with `strace_options` in `home`.
proc::Output traced(const VeskHome& home, const std::vector<std::string>& strace_options,
                    const std::vector<std::string>& arguments, const std::string& input = "",
                    const std::string& session = "") {
  proc::Command command = home.command(arguments);
  if (!session.empty()) {
    command.set_env("VESK_SESSION_ID", session);
  }
  command.arguments.insert(command.arguments.begin(), command.program);
  command.arguments.insert(command.arguments.begin(), strace_options.begin(), strace_options.end());
  command.program = strace_path();
  // A sanitized build's leak check cannot run under ptrace; the rest of it can.
  command.set_env("ASAN_OPTIONS", "detect_leaks=0");
  command.feed_stdin(input);
  return VeskHome::run_bounded(command);
}

// The calls of a trace of one kind of call, in order; strace's notes about
// exits and signals are no calls.
std::vector<std::string> calls_in(const fs::path& trace_file) {
  std::ifstream trace(trace_file);
  std::vector<std::string> calls;
  for (std::string line; std::getline(trace, line);) {
    if (line.find('(') != std::string::npos && line.rfind("+++", 0) != 0 &&
        line.rfind("---", 0) != 0) {
      calls.push_back(line);
    }
  }
  return calls;
}

// Which call, counted from 1 as strace's when= counts, is the first matching
// `pattern`; 0 when none does.
std::size_t call_number(const fs::path& trace_file, const std::regex& pattern) {
  const std::vector<std::string> calls = calls_in(trace_file);
  for (std::size_t index = 0; index < calls.size(); ++index) {
    if (std::regex_search(calls[index], pattern)) {
      return index + 1;
    }
  }
  return 0;
}

// Lines of the trace naming a directory made (mkdirat(FD, "name", ...) = 0)
// with no fsync(FD) after it and before the status line on stderr.
std::vector<std::string> unsynced_directories(const fs::path& trace_file) {
  std::ifstream trace(trace_file);
  std::vector<std::pair<std::string, std::string>> open;  // fd, line
  std::vector<std::string> unsynced;
  const std::regex made(R"(mkdirat\((\d+|AT_FDCWD), "[^"]*", 0\d+\)\s+= 0)");
  const std::regex synced(R"(fsync\((\d+)\)\s+= 0)");
  const std::regex status(R"(write\(2, "[A-Z_]+:)");
  std::string line;
  std::smatch match;
  while (std::getline(trace, line)) {
    if (std::regex_search(line, match, made)) {
      open.emplace_back(match[1], line);
    } else if (std::regex_search(line, match, synced)) {
      std::erase_if(open, [&](const auto& each) { return each.first == match[1].str(); });
    } else if (std::regex_search(line, status)) {
      break;
    }
  }
  for (const auto& each : open) {
    unsynced.push_back(each.second);
  }
  return unsynced;
}

TEST(Durability, EveryDirectoryMadeIsSyncedIntoItsParentBeforeSuccessIsReported) {
  if (strace_path() == nullptr) {
    GTEST_SKIP() << "strace is not installed";
  }
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
  };
  const Case cases[] = {
      {"setup in an empty home", {"setup", "a"}, ""},
      {"deliver to a perch laid out by hand", {"deliver", "bare", "x"}, "hi\n"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    VeskHome home;
    fs::create_directories(home.perch_dir("bare"));
    std::ofstream(home.perch_dir("bare") / "ready") << "";
    fs::permissions(home.state_root(), fs::perms::owner_all);
    fs::permissions(home.state_root() / "veskery", fs::perms::owner_all);
    fs::permissions(home.perch_dir("bare"), fs::perms::owner_all);
    if (each.arguments[0] != "deliver") {
      fs::remove_all(home.state_root());
    }
    fs::path trace = home.path() / "trace";
    proc::Output out =
        traced(home, {"-f", "-qq", "-o", trace.string()}, each.arguments, each.input);
    if (out.status.code != 0 && out.standard_error.find("ptrace") != std::string::npos) {
      GTEST_SKIP() << "strace cannot trace here: " << out.standard_error;
    }
    ASSERT_EQ(out.status.code, 0) << out.standard_error;
    EXPECT_EQ(unsynced_directories(trace), std::vector<std::string>{});
  }
}

// A stop whose rename cannot be synced stands, and says so: not "STOPPED"
// and not a failure.
TEST(Durability, AStopThatCannotBeSyncedSaysSo) {
  if (strace_path() == nullptr) {
    GTEST_SKIP() << "strace is not installed";
  }
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"deliver", "a", "x"}, "m\n");
  proc::Output out =
      traced(home, {"-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:error=EIO"}, {"stop", "a"});
  EXPECT_EQ(out.status.code, 3) << out.standard_error;
  EXPECT_NE(out.standard_error.find("STOPPED_UNSYNCED:a"), std::string::npos) << out.standard_error;
  EXPECT_EQ(home.run({"list"}).standard_output, "");
}

// A reboot whose record is in place and only the last sync failed stands,
// and says so: exit 3, not a failure that would have the caller reboot again.
TEST(Durability, ARebootWhoseLastSyncFailsStandsAndSaysSo) {
  if (strace_path() == nullptr) {
    GTEST_SKIP() << "strace is not installed";
  }
  VeskHome home;
  proc::Command setup = home.command({"setup", "a"});
  setup.set_env("VESK_SESSION_ID", "s1");  // the same session reboots it
  ASSERT_EQ(VeskHome::run_bounded(setup).status.code, 0);
  const fs::path trace = home.path() / "trace";
  proc::Output out =
      traced(home, {"-qq", "-o", trace.string(), "-e", "trace=fsync"}, {"reboot", "a"}, "", "s1");
  if (out.status.code != 0 && out.standard_error.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << out.standard_error;
  }
  ASSERT_EQ(out.status.code, 0) << out.standard_error;
  const std::size_t syncs = calls_in(trace).size();
  ASSERT_GT(syncs, 0u);

  const std::string before = read_file(home.perch_dir("a") / "info.json");
  out = traced(
      home,
      {"-qq", "-o", "/dev/null", "-e", "inject=fsync:error=EIO:when=" + std::to_string(syncs)},
      {"reboot", "a"}, "", "s1");
  EXPECT_EQ(out.status.code, 3) << out.standard_error;
  EXPECT_NE(out.standard_error.find("REBOOTED_UNSYNCED:a"), std::string::npos)
      << out.standard_error;
  EXPECT_NE(read_file(home.perch_dir("a") / "info.json"), before) << "the record was not replaced";
}

// cleanup-session that cannot read a perch's record cannot tell whose the
// perch is: it keeps it and fails, rather than pass it over as another
// session's and report that there was nothing to clean up.
TEST(Durability, CleanupThatCannotReadARecordKeepsThePerchAndFails) {
  if (strace_path() == nullptr) {
    GTEST_SKIP() << "strace is not installed";
  }
  VeskHome home;
  proc::Command setup = home.command({"setup", "b"});
  setup.set_env("VESK_SESSION_ID", "s1");
  ASSERT_EQ(VeskHome::run_bounded(setup).status.code, 0);
  const fs::path trace = home.path() / "trace";
  proc::Output out = traced(home, {"-qq", "-o", trace.string(), "-e", "trace=openat"},
                            {"cleanup-session"}, "", "other-session");
  if (out.status.code != 0 && out.standard_error.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << out.standard_error;
  }
  ASSERT_EQ(out.status.code, 0) << out.standard_error;
  const std::size_t record_open = call_number(trace, std::regex(R"("info\.json", O_RDONLY)"));
  ASSERT_GT(record_open, 0u) << read_file(trace);

  out = traced(home,
               {"-qq", "-o", "/dev/null", "-e",
                "inject=openat:error=EIO:when=" + std::to_string(record_open)},
               {"cleanup-session"}, "", "s1");
  EXPECT_EQ(out.status.code, 1) << out.standard_error;
  EXPECT_NE(out.standard_error.find("skipped b"), std::string::npos) << out.standard_error;
  EXPECT_EQ(out.standard_error.find("Nothing to clean up"), std::string::npos)
      << out.standard_error;
  EXPECT_TRUE(fs::exists(home.perch_dir("b") / "ready"));
}

}  // namespace
}  // namespace vesk
