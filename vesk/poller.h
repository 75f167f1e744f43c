// The waiting half of `poll`: inotify watches on a perch, termination
// signals turned into a flag, and writes to stdout that a signal can cut
// short. Signals are blocked except inside ppoll(), so a SIGTERM arriving at
// any moment is seen at the next wait or check instead of being lost in a
// race, and never kills a poll in the middle of a hand-over.
#pragma once

#include <signal.h>

#include <chrono>
#include <string_view>

#include "fd.h"
#include "perch.h"

namespace vesk {

// Catches every signal that would end the process, from construction to the
// end of the process: SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM,
// the real-time signals and the rest (SIGPIPE and SIGXFSZ stay ignored), and
// the fault signals when another process sends them. The handlers stay and
// the signals stay blocked after the object is gone, so no signal but
// SIGKILL can end a poll between its output and its commit. (Signals 32
// and 33, which the C library keeps for its threads, cannot be caught and
// end a poll as SIGKILL does; nothing sends them to a process of ours.)
class TerminationSignals {
 public:
  TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The signal received so far, or waiting while blocked; 0 for none.
  int received() const;
  // The mask to wait under: ours without the termination signals blocked.
  const sigset_t* wait_mask() const { return &wait_mask_; }

 private:
  sigset_t caught_;
  sigset_t wait_mask_;
};

// Sleeps up to `timeout` unless a termination signal comes.
void sleep_unless_signalled(const TerminationSignals& signals, std::chrono::milliseconds timeout);

// What woke a wait.
struct WatchEvents {
  bool normal_message = false;  // a message that is not deferred arrived
  bool rescan = false;          // events were lost, or nothing is watched
};

// inotify watches on the inbox (new messages) and the perch directory
// (`ready` removed by stop, the directory itself removed). The events name
// the new messages, so an idle poll does no work that grows with the
// backlog: deferred ones are seen in their names and left alone. Where
// inotify cannot be had (its instance or watch limit reached) the watch
// says so once and the poll falls back to rescanning on every wait.
class PerchWatch {
 public:
  // Watches the open directories themselves, so a link put in their place
  // later changes nothing.
  PerchWatch(const Perch& perch, int perch_dir, int inbox_dir);

  // Returns once something changed, a termination signal came, or `timeout`
  // passed.
  WatchEvents wait(const TerminationSignals& signals, std::chrono::milliseconds timeout);

 private:
  WatchEvents read_events();
  Fd inotify_;
  int inbox_watch_ = -1;
};

enum class WriteResult { Written, Failed, Signalled };

// Writes all of `bytes` to `fd` in pieces that never block for long, so a
// termination signal still ends a poll whose reader stopped reading.
WriteResult write_interruptibly(int fd, std::string_view bytes, const TerminationSignals& signals);

}  // namespace vesk
