// Leftovers: every child of this process still alive is named, killed and
// reaped; one that has already exited is reaped without a word.

#include "faults/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

namespace faults {
namespace {

pid_t start(const char* seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::string command_line(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(LeftoversTest, NamesKillsAndReapsTheLivingAndReapsTheDeadQuietly) {
  const pid_t living = start("100");
  const pid_t dead = start("0");
  ASSERT_GT(living, 0);
  ASSERT_GT(dead, 0);
  // Until the short one is a zombie and the long one runs sleep.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(dead), &info, WEXITED | WNOWAIT), 0);
  while (command_line(living).rfind("sleep", 0) != 0) {
    std::this_thread::yield();
  }

  const std::vector<std::string> found = end_leftovers();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("pid " + std::to_string(living) + ": sleep 100"), std::string::npos)
      << found[0];
  EXPECT_TRUE(reaped(living));
  EXPECT_TRUE(reaped(dead));
  EXPECT_TRUE(end_leftovers().empty());
}

}  // namespace
}  // namespace faults
