#include "faults/supervisor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "faults/leftovers.h"

namespace faults {
namespace {

volatile sig_atomic_t forwarded_signal = 0;
pid_t checker_pid = -1;

// Ctrl-C and the like end the checker, which then reports what it can; the
// supervisor outlives it to clean up.
void forward(int signal) {
  forwarded_signal = signal;
  if (checker_pid > 0) {
    ::kill(checker_pid, signal);
  }
}

std::string signal_text(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// Processes may fork while they are killed: until none is left.
void end_every_leftover() {
  for (int round = 0; round < 20; ++round) {
    if (end_leftovers().empty()) {
      return;
    }
  }
}

}  // namespace

int supervise(const std::function<int()>& checker, const std::filesystem::path& home,
              std::string_view program, int no_verdict_exit) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::cout.flush();
  std::cerr.flush();
  checker_pid = ::fork();
  if (checker_pid < 0) {
    std::cerr << program << ": cannot start the checker: " << std::strerror(errno) << "\n";
    return no_verdict_exit;
  }
  if (checker_pid == 0) {
    const int code = checker();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
  }
  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
  int status = 0;
  while (::waitpid(checker_pid, &status, 0) < 0 && errno == EINTR) {
  }
  end_every_leftover();
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);  // the checker removed the home, or kept it on purpose
  }
  std::error_code error;
  const bool home_left = std::filesystem::exists(home, error);
  std::filesystem::remove_all(home, error);
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::cerr << program << ": the checker was ended by " << signal_text(signal)
            << (forwarded_signal != 0 ? " (sent to the fault run)" : " before its verdict")
            << "; no verdict. Every process it left was ended"
            << (home_left ? " and its home " + home.string() + " removed" : "") << "\n";
  return no_verdict_exit;
}

}  // namespace faults
