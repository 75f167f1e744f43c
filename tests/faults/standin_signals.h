// The signals a stand-in poll watches instead of dying of them: the requests
// to end that the tool itself answers (so they can be passed on to it), and
// SIGCHLD, which says the tool stopped or ended. Blocked and read from a
// signalfd; SIGPIPE is blocked too, so a closed reader shows as EPIPE.
#pragma once

#include <signal.h>

#include <vector>

#include "faults/standin_fd.h"

namespace standin {

class WatchedSignals {
 public:
  WatchedSignals();
  // Puts the mask back as it was.
  ~WatchedSignals();
  WatchedSignals(const WatchedSignals&) = delete;
  WatchedSignals& operator=(const WatchedSignals&) = delete;

  // False when no signalfd could be had; then nothing is blocked.
  bool ready() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The mask this process had before: the one the tool must run with.
  const sigset_t& original_mask() const { return original_; }
  // Every watched signal that came since the last call, without waiting.
  std::vector<int> take();

  static bool is_request_to_end(int signal_number);

 private:
  sigset_t original_{};
  OwnedFd fd_;
};

}  // namespace standin
