#include "polling.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "failpoint.h"
#include "files.h"
#include "hand_over.h"
#include "mailbox.h"

namespace vesk {

namespace {

// How often a poll checks that its perch is still set up, and, without a
// working watch, looks for new messages.
constexpr std::chrono::milliseconds kRescanInterval{250};
constexpr std::chrono::milliseconds kLockRetryInterval{100};

PollEnd timed_out(const std::string& why) {
  return {PollEnd::Kind::TimedOut, why};
}

PollEnd stopped() {
  return {PollEnd::Kind::Stopped, ""};
}

PollEnd interrupted(int signal_number) {
  return {PollEnd::Kind::Interrupted, "", signal_number};
}

// Takes poll.lock, waiting while another poll holds it. Empty Fd when the
// wait ended because of a signal, the limit, or the perch going away.
Fd acquire_poll_lock(const PerchDir& dir, const TerminationSignals& signals, const PollLimit& limit,
                     const std::function<void()>& on_waiting_turn) {
  bool announced = false;
  for (;;) {
    if (Fd lock = dir.lock_out_polls(); lock.valid()) {
      return lock;
    }
    if (!dir.is_set_up() || limit.expired()) {
      return Fd();
    }
    if (!announced) {
      on_waiting_turn();
      announced = true;
    }
    sleep_unless_signalled(signals, limit.next_wait(kLockRetryInterval));
    if (signals.received() != 0) {
      return Fd();
    }
  }
}

bool has_normal_message(const std::vector<PendingEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const PendingEntry& entry) { return !entry.name.deferred; });
}

// What makes this poll hand over: a normal message, or for --no-wait any.
bool has_message_to_hand_over(const std::vector<PendingEntry>& entries, const PollLimit& limit) {
  return limit.take_deferred ? !entries.empty() : has_normal_message(entries);
}

// True while `inbox` is still the perch's inbox/. One removed, or another
// put in its place, must not leave the poll watching what no delivery reaches.
bool is_perch_inbox(const PerchDir& dir, int inbox) {
  struct stat mine;
  if (::fstat(inbox, &mine) != 0) {
    throw_errno("inspect", dir.perch().inbox_dir(), errno);
  }
  std::optional<struct stat> named = stat_at(dir.fd(), "inbox", dir.perch().inbox_dir());
  return named && named->st_dev == mine.st_dev && named->st_ino == mine.st_ino;
}

// The perch's inbox, watched, and what it held when the watch was armed.
struct WatchedInbox {
  Fd inbox;
  std::optional<PerchWatch> watch;
  std::vector<PendingEntry> pending;

  void arm(const PerchDir& dir) {
    inbox = dir.subdirectory("inbox", /*create=*/true);
    watch.reset();
    watch.emplace(dir.perch(), dir.fd(), inbox.get());  // armed before the scan
    pending = list_messages(inbox.get(), dir.perch().inbox_dir());
  }
};

// Empty when there was nothing to print, and the wait goes on.
std::optional<PollEnd> hand_over(HandOver& handing,
                                 const std::vector<std::uint64_t>& held_at_start) {
  switch (handing.print(held_at_start)) {
    case HandOver::Outcome::Printed:
      handing.commit_and_exit();
    case HandOver::Outcome::Interrupted:
      return interrupted(handing.signal_received());
    case HandOver::Outcome::WriteFailed:
      return PollEnd{PollEnd::Kind::WriteFailed, "", 0, handing.write_error()};
    case HandOver::Outcome::NothingToPrint:
      break;
  }
  return std::nullopt;
}

PollEnd wait_and_hand_over(const PerchDir& dir, const TerminationSignals& signals,
                           const PollLimit& limit) {
  const Perch& perch = dir.perch();
  restore_claimed(dir);
  remove_orphaned_temp_files(dir);
  WatchedInbox watched;
  watched.arm(dir);

  // One full scan at the start; from then on the watch's events name what
  // arrives, and only lost events, a missing watch or a new inbox/ cost
  // another scan.
  WatchEvents events{has_message_to_hand_over(watched.pending, limit), false};
  // By sequence number, in delivery order: a backlog may hold thousands, and
  // every message delivered later has a number above all those pending.
  std::vector<std::uint64_t> held_at_start;
  held_at_start.reserve(watched.pending.size());
  for (const PendingEntry& entry : watched.pending) {
    held_at_start.push_back(entry.name.sequence);
  }
  watched.pending = {};
  auto next_scan = std::chrono::steady_clock::now();

  // What the last hand-overs left is removed only while there is nothing to
  // hand over, and gives way to whatever ends the wait: a poll that can
  // hand over prints first (it sets the last hand-over aside in one rename),
  // and a message that arrives meanwhile waits for a few removals at most.
  auto give_way = [&] {
    failpoint("poll-tidying");
    if (signals.received() != 0 || limit.expired() || !dir.is_set_up()) {
      return true;
    }
    WatchEvents seen = watched.watch->wait(signals, std::chrono::milliseconds(0));
    events.normal_message = events.normal_message || seen.normal_message;
    events.rescan = events.rescan || seen.rescan;
    return events.normal_message ||
           (events.rescan && std::chrono::steady_clock::now() >= next_scan);
  };
  bool tidied = !events.normal_message && remove_handed_over(dir, give_way);
  failpoint("poll-watching");

  DescriptorSink out(STDOUT_FILENO, signals);
  for (;;) {
    if (signals.received() != 0) {
      return interrupted(signals.received());
    }
    if (!dir.is_set_up()) {
      return stopped();
    }
    if (!is_perch_inbox(dir, watched.inbox.get())) {
      watched.arm(dir);
      events.normal_message =
          events.normal_message || has_message_to_hand_over(watched.pending, limit);
    }
    bool wake = events.normal_message;
    if (!wake && events.rescan) {
      next_scan = std::chrono::steady_clock::now() + kRescanInterval;
      wake = has_message_to_hand_over(list_messages(watched.inbox.get(), perch.inbox_dir()), limit);
    }
    if (wake) {
      // Before the first output byte: between the last one and the exit
      // there is only the commit, since a consumer acts on the output at
      // the exit, and anything in between widens the window in which a
      // SIGKILL takes the output from it.
      set_aside_handed_over(dir);
      HandOver handing(dir, out, signals);
      if (std::optional<PollEnd> end = hand_over(handing, held_at_start)) {
        return *end;
      }
    }
    if (limit.expired()) {
      return timed_out("nothing to hand over");
    }
    events = {};
    if (!tidied) {
      tidied = remove_handed_over(dir, give_way);
      if (!tidied) {
        continue;  // gave way: look again before waiting
      }
    }
    events = watched.watch->wait(signals, limit.next_wait(kRescanInterval));
  }
}

}  // namespace

bool PollLimit::expired() const {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

std::chrono::milliseconds PollLimit::next_wait(std::chrono::milliseconds interval) const {
  if (!deadline) {
    return interval;
  }
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), interval);
}

PollEnd poll_perch(const PerchDir& dir, const TerminationSignals& signals, const PollLimit& limit,
                   const std::function<void()>& on_waiting_turn) {
  Fd poll_lock = acquire_poll_lock(dir, signals, limit, on_waiting_turn);
  if (!poll_lock.valid()) {
    if (signals.received() != 0) {
      return interrupted(signals.received());
    }
    return dir.is_set_up() ? timed_out("another poll kept its turn") : stopped();
  }
  try {
    return wait_and_hand_over(dir, signals, limit);
  } catch (const std::exception&) {
    // A stop that overtakes the poll removes the files it works on; that is
    // the documented STOPPED end, not a path error. Nothing was handed over
    // here: a committed hand-over exits without returning.
    if (!dir.is_set_up()) {
      return stopped();
    }
    throw;
  }
}

}  // namespace vesk
