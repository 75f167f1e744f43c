#include "faults/standin_held_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace standin {

bool HeldPoll::start(const std::vector<std::string>& arguments, bool hold) {
  ChildStart start;
  start.arguments = arguments;
  start.capture_output = true;
  start.failpoint = hold ? "poll-written" : "";
  start.signal_mask = signals_.original_mask();
  std::optional<Child> child = start_child(start);
  if (!child) {
    return false;
  }
  child_ = std::move(*child);
  // Read as it comes, never blocking: the tool's stop is seen on the signalfd.
  ::fcntl(child_.output.get(), F_SETFL, O_NONBLOCK);
  return true;
}

bool HeldPoll::collect(WhileOutputIncomplete policy) {
  for (;;) {
    pollfd watched[2] = {{signals_.fd(), POLLIN, 0}, {child_.output.get(), POLLIN, 0}};
    const nfds_t count = child_.output.valid() ? 2 : 1;
    const int ready = ::poll(watched, count, -1);
    if (ready > 0 && count == 2 && watched[1].revents != 0) {
      read_available();
    }
    for (int signal_number : signals_.take()) {
      if (signal_number != SIGCHLD) {
        on_request(signal_number, policy);
      }
    }
    // Looked at after every wake: a SIGCHLD taken above may have been merged
    // with one that came before it.
    if (child_stopped_or_ended()) {
      return stopped_;
    }
  }
}

bool HeldPoll::child_stopped_or_ended() {
  int status = 0;
  const pid_t changed = ::waitpid(child_.pid, &status, WNOHANG | WUNTRACED);
  if (changed != child_.pid) {
    return false;
  }
  if (WIFSTOPPED(status)) {
    if (WSTOPSIG(status) != SIGSTOP) {
      ::kill(child_.pid, SIGCONT);  // not the failpoint's stop: not ours to hold
      return false;
    }
    stopped_ = true;
    read_available();  // stopped: nothing more is coming
    return true;
  }
  end_status_ = status;
  read_to_end();
  return true;
}

void HeldPoll::read_available() {
  char buffer[1 << 16];
  while (child_.output.valid()) {
    const ssize_t count = ::read(child_.output.get(), buffer, sizeof buffer);
    if (count > 0) {
      output_.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      child_.output.reset();
    } else if (errno != EINTR) {
      return;
    }
  }
}

// After the tool's exit its pipe holds what is left; nothing else writes to it.
void HeldPoll::read_to_end() {
  read_available();
  child_.output.reset();
}

void HeldPoll::on_request(int signal_number, WhileOutputIncomplete policy) {
  if (policy == WhileOutputIncomplete::KeepOnceOutputCame && !output_.empty()) {
    kept_request_ = signal_number;
    return;
  }
  ::kill(child_.pid, signal_number);
}

void HeldPoll::keep_requests_since() {
  for (int signal_number : signals_.take()) {
    if (WatchedSignals::is_request_to_end(signal_number)) {
      kept_request_ = signal_number;
    }
  }
}

int HeldPoll::commit() {
  ::kill(child_.pid, SIGCONT);
  return wait_for_end(child_.pid);
}

void HeldPoll::discard() {
  ::kill(child_.pid, SIGKILL);
  wait_for_end(child_.pid);
}

}  // namespace standin
