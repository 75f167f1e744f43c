// What a power cut could undo: every directory a command makes is synced
// into its parent, and every sync checked, before the command reports
// success. Seen through strace, which is skipped where it cannot run.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "child_test_util.h"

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
                    const std::vector<std::string>& arguments, const std::string& input = "") {
  proc::Command command = home.command(arguments);
  command.arguments.insert(command.arguments.begin(), command.program);
  command.arguments.insert(command.arguments.begin(), strace_options.begin(),
                           strace_options.end());
  command.program = strace_path();
  // A sanitized build's leak check cannot run under ptrace; the rest of it can.
  command.set_env("ASAN_OPTIONS", "detect_leaks=0");
  command.feed_stdin(input);
  return VeskHome::run_bounded(command);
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
  proc::Output out = traced(home, {"-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:error=EIO"},
                            {"stop", "a"});
  EXPECT_EQ(out.status.code, 3) << out.standard_error;
  EXPECT_NE(out.standard_error.find("STOPPED_UNSYNCED:a"), std::string::npos) << out.standard_error;
  EXPECT_EQ(home.run({"list"}).standard_output, "");
}

}  // namespace
}  // namespace vesk
