/*
 * Blocks a fixed group of signals and hands them out as numbers read from a non-blocking
 * descriptor, so that no handler has to run. The constructor saves the old mask before it opens
 * the descriptor, take() drains what has come, and the destructor undoes both.
 */
#include "faults/standin_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace standin {
namespace {

// The signals whose default action ends a process and which the tool's poll
// answers with INTERRUPTED (the faults it cannot survive aside).
constexpr std::array<int, 7> kRequestsToEnd = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,
                                               SIGUSR2, SIGALRM, SIGTERM};

sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kRequestsToEnd) {
    sigaddset(&set, signal_number);
  }
  sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

WatchedSignals::WatchedSignals() {
  sigset_t blocked = watched_set();
  sigaddset(&blocked, SIGPIPE);
  if (::sigprocmask(SIG_BLOCK, &blocked, &original_) != 0) {
    return;
  }
  // SIGPIPE is blocked but left out of this set, so take() does not report it.
  const sigset_t watched = watched_set();
  fd_ = OwnedFd(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_.valid()) {
    ::sigprocmask(SIG_SETMASK, &original_, nullptr);
  }
}

WatchedSignals::~WatchedSignals() {
  if (fd_.valid()) {
    // A signal not yet taken is still pending here; restoring the mask delivers it, unless it was
    // blocked before.
    fd_.reset();
    ::sigprocmask(SIG_SETMASK, &original_, nullptr);
  }
}

std::vector<int> WatchedSignals::take() {
  std::vector<int> taken;
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t count = ::read(fd_.get(), &info, sizeof info);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    // An empty queue gives -1 with EAGAIN, which ends the drain. Pending signals of one number
    // merge, so one SIGCHLD may stand for several changes.
    if (count != static_cast<ssize_t>(sizeof info)) {
      return taken;
    }
    taken.push_back(static_cast<int>(info.ssi_signo));
  }
}

bool WatchedSignals::is_request_to_end(int signal_number) {
  return std::find(kRequestsToEnd.begin(), kRequestsToEnd.end(), signal_number) !=
         kRequestsToEnd.end();
}

}  // namespace standin
