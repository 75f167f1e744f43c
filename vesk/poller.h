// The waiting half of `poll`: inotify watches on a perch, termination
// signals turned into a flag, and writes to stdout that a signal can cut
// short. Signals are blocked except inside ppoll(), so a SIGTERM arriving at
// any moment is seen at the next wait instead of being lost in a race.
#pragma once

#include <signal.h>

#include <chrono>
#include <string_view>

#include "fd.h"
#include "perch.h"

namespace vesk {

// Catches SIGTERM, SIGINT and SIGHUP for the life of the object.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The signal received so far, or 0.
  int received() const;
  // The mask to wait under: ours without the termination signals blocked.
  const sigset_t* wait_mask() const { return &wait_mask_; }

 private:
  sigset_t wait_mask_;
  sigset_t old_mask_;
  struct sigaction old_actions_[3];
};

// Sleeps up to `timeout` unless a termination signal comes.
void sleep_unless_signalled(const TerminationSignals& signals, std::chrono::milliseconds timeout);

// inotify watches on the inbox (new messages) and the perch directory
// (`ready` removed by stop, the directory itself removed).
class PerchWatch {
 public:
  // Throws when the perch directory or its inbox is missing.
  explicit PerchWatch(const Perch& perch);

  // Returns once something changed, a termination signal came, or `timeout`
  // passed. Callers rescan in every case: the events themselves are not
  // trusted, which also covers a queue overflow.
  void wait(const TerminationSignals& signals, std::chrono::milliseconds timeout);

 private:
  void drain_events();
  Fd inotify_;
};

enum class WriteResult { Written, Failed, Signalled };

// Writes all of `bytes` to `fd` in pieces that never block for long, so a
// termination signal still ends a poll whose reader stopped reading.
WriteResult write_interruptibly(int fd, std::string_view bytes, const TerminationSignals& signals);

}  // namespace vesk
