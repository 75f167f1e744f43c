// A poll's life on one perch: its turn (poll.lock), the put-back of what a
// dead poll left, the watch on the inbox, and the wait that ends in a
// hand-over (hand_over.h) or in one of the ends below.
//
// Only one poll at a time holds a perch's poll.lock; a second one waits its
// turn. The holder first puts back what a dead one left in claim/ and
// removes orphaned temp files, then arms its watch, then scans: a delivery
// published after the watch was armed wakes it, one published before is
// found by the scan. What the last polls handed over is removed while this
// one has nothing to hand over, and set aside in one rename when it has. It
// wakes for any normal message and then hands over all pending ones,
// deferred included.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "perch.h"
#include "poller.h"

namespace vesk {

// When a bounded poll gives up; none for one that waits as long as it takes.
struct PollLimit {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool take_deferred = false;  // --no-wait: deferred messages count as something to hand over

  bool expired() const;
  // `interval`, cut short to end at the deadline.
  std::chrono::milliseconds next_wait(std::chrono::milliseconds interval) const;
};

// How a poll ended without handing anything over. A hand-over commits and
// exits the process with 0, and never returns here.
struct PollEnd {
  enum class Kind {
    TimedOut,     // `why` says what it waited for
    Stopped,      // the perch was stopped, or its state directory removed
    Interrupted,  // `signal_number` came
    WriteFailed,  // stdout refused the messages: `error`
  };
  Kind kind;
  std::string why;
  int signal_number = 0;
  int error = 0;
};

// Waits its turn on the set-up perch `dir`, then for something to hand over,
// and hands it over. `on_waiting_turn` runs once when another poll holds
// the turn. Throws for errors, with every message left for the next poll.
PollEnd poll_perch(const PerchDir& dir, const TerminationSignals& signals, const PollLimit& limit,
                   const std::function<void()>& on_waiting_turn);

}  // namespace vesk
