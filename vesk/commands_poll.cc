// poll: wait for messages to a perch, print them, exit.
//
// Only one poll at a time holds a perch's poll.lock; a second one waits its
// turn. The holder first puts back what a dead one left in claim/ and
// removes orphaned temp files, then arms its watch, then scans: a delivery
// published after the watch was armed wakes it, one published before is
// found by the scan. What the last poll handed over is removed before this
// one waits or prints. It wakes for any
// normal message and then hands over all pending ones, deferred included
// (hand_over.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "commands.h"
#include "failpoint.h"
#include "files.h"
#include "hand_over.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_id.h"
#include "poller.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

// How often a poll checks that its perch is still set up, and, without a
// working watch, looks for new messages.
constexpr std::chrono::milliseconds kRescanInterval{250};
constexpr std::chrono::milliseconds kLockRetryInterval{100};

constexpr const char* kPollHelp =
    "Output: per message a header line, the body byte for byte, then a line feed\n"
    "only if the body does not end with one. The header is __FROM__:SENDER LENGTH\n"
    "for a message that came while the poll waited, __REPLY_TO__:SENDER LENGTH for\n"
    "one already held when it started, plus \" deferred\" for a deferred message;\n"
    "LENGTH counts body bytes.\n"
    "Wakes for a normal message and then prints every pending one, deferred\n"
    "included. A second poll on the same perch waits its turn.\n"
    "Ends: exit 0 after printing; STOPPED:ID (exit 0) when the perch is stopped or\n"
    "its state directory removed; INTERRUPTED:ID (exit 1) on SIGTERM, SIGINT,\n"
    "SIGHUP or any other signal that would end it but SIGKILL and signals 32 and\n"
    "33 (kept by the C library, which end it as SIGKILL does), leaving every\n"
    "message for the next poll; exit 1 with the reason on any error, leaving them\n"
    "too. Never reads stdin.\n"
    "Only exit 0 hands messages over. Whatever a poll printed before it ended\n"
    "otherwise (interrupted, killed, failed) is not a hand-over: drop it, since\n"
    "every message stays for the next poll, which prints it again. Delivery is\n"
    "at least once: a consumer that keeps such output sees repeats.\n"
    "Bounded: --timeout SECONDS (decimal, e.g. 0.5) waits at most that long, the\n"
    "wait for its turn included; --no-wait hands over every pending message,\n"
    "deferred ones too, and returns at once. When nothing was handed over they\n"
    "end with TIMEOUT:ID (exit 4), leaving every message for the next poll.";

// When a bounded poll gives up; none for one that waits as long as it takes.
struct PollLimit {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool take_deferred = false;  // --no-wait: deferred messages count as something to hand over

  bool expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
  // `interval`, cut short to end at the deadline.
  std::chrono::milliseconds next_wait(std::chrono::milliseconds interval) const {
    if (!deadline) {
      return interval;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), interval);
  }
};

// Seconds as a plain decimal (digits, at most one point); anything else,
// signs and exponents included, is a wrong form.
std::chrono::milliseconds parse_timeout(const std::string& text) {
  bool digit_seen = false;
  bool point_seen = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else if (c == '.' && !point_seen) {
      point_seen = true;
    } else {
      digit_seen = false;
      break;
    }
  }
  if (!digit_seen) {
    throw UsageError("--timeout takes a number of seconds >= 0, such as 5 or 0.5, not " +
                     quoted_for_display(text));
  }
  // Beyond a century it is the same as no bound at all.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  double seconds = std::min(std::strtod(text.c_str(), nullptr), kLongest);
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

int end_timed_out(const Perch& perch, const std::string& why) {
  print_status("TIMEOUT:" + perch.id() + " (" + why + "; pending messages stay for the next poll)");
  return kExitTimeout;
}

// A stopped perch is a normal end: there is nothing left to wait for.
int end_stopped(const Perch& perch) {
  print_status("STOPPED:" + perch.id() + " (the perch was stopped or its state directory removed)");
  return kExitOk;
}

int end_interrupted(const Perch& perch, int signal_number) {
  print_status("INTERRUPTED:" + perch.id() + " (signal " + std::to_string(signal_number) +
               "; pending messages stay for the next poll)");
  return kExitFailure;
}

// Takes poll.lock, waiting while another poll holds it. Empty Fd when the
// wait ended because of a signal or because the perch went away.
Fd acquire_poll_lock(const PerchDir& dir, const TerminationSignals& signals,
                     const PollLimit& limit) {
  Fd lock = dir.open_lock_file("poll.lock");
  if (!lock.valid()) {
    return Fd();  // stopped meanwhile
  }
  bool announced = false;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw_errno("lock", dir.perch().poll_lock_file(), errno);
    }
    if (limit.expired()) {
      return Fd();
    }
    if (!announced) {
      print_status("vesk poll: another poll is waiting on " + dir.perch().id() +
                   "; this one waits its turn");
      announced = true;
    }
    sleep_unless_signalled(signals, limit.next_wait(kLockRetryInterval));
    if (signals.received() != 0 || !dir.is_set_up()) {
      return Fd();
    }
  }
  return lock;
}

bool has_normal_message(const std::vector<PendingEntry>& entries) {
  for (const PendingEntry& entry : entries) {
    if (!entry.name.deferred) {
      return true;
    }
  }
  return false;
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

int hand_over(HandOver& hand_over, const Perch& perch, HandOver::Outcome outcome) {
  switch (outcome) {
    case HandOver::Outcome::Printed:
      hand_over.commit_and_exit();
    case HandOver::Outcome::Interrupted:
      return end_interrupted(perch, hand_over.signal_received());
    case HandOver::Outcome::WriteFailed:
      print_status("vesk poll: cannot write messages to standard output: " +
                   std::generic_category().message(hand_over.write_error()) +
                   "; every message stays for the next poll");
      return kExitFailure;
    case HandOver::Outcome::NothingToPrint:
      break;
  }
  return -1;
}

int wait_and_hand_over(const PerchDir& dir, const TerminationSignals& signals,
                       const PollLimit& limit) {
  const Perch& perch = dir.perch();
  restore_claimed(dir);
  remove_orphaned_temp_files(dir);
  WatchedInbox watched;
  watched.arm(dir);
  // What the last poll handed over goes before anything is printed, so that
  // between this poll's last output byte and its exit there is only the
  // commit: a consumer acts on the output at the exit, which a removal and
  // its sync after the output would only delay, and widen the window in
  // which a SIGKILL takes the output from it.
  clear_handed_over(dir);
  failpoint("poll-watching");

  // One full scan at the start; from then on the watch's events name what
  // arrives, and only lost events, a missing watch or a new inbox/ cost
  // another scan.
  std::set<std::string> held_at_start;
  for (const PendingEntry& entry : watched.pending) {
    held_at_start.insert(entry.file_name);
  }
  WatchEvents events{has_message_to_hand_over(watched.pending, limit), false};
  DescriptorSink out(STDOUT_FILENO, signals);
  for (;;) {
    if (signals.received() != 0) {
      return end_interrupted(perch, signals.received());
    }
    if (!dir.is_set_up()) {
      return end_stopped(perch);
    }
    if (!is_perch_inbox(dir, watched.inbox.get())) {
      watched.arm(dir);
      events.normal_message =
          events.normal_message || has_message_to_hand_over(watched.pending, limit);
    }
    bool wake =
        events.normal_message ||
        (events.rescan &&
         has_message_to_hand_over(list_messages(watched.inbox.get(), perch.inbox_dir()), limit));
    if (wake) {
      HandOver handing(dir, out, signals);
      int exit_code = hand_over(handing, perch, handing.print(held_at_start));
      if (exit_code >= 0) {
        return exit_code;
      }
    }
    if (limit.expired()) {
      return end_timed_out(perch, "nothing to hand over");
    }
    events = watched.watch->wait(signals, limit.next_wait(kRescanInterval));
  }
}

int run_poll(const std::string& id, bool setup_first, const PollLimit& limit) {
  // First of all: from here on no termination signal kills the poll.
  TerminationSignals signals;
  if (standard_output_was_closed()) {
    throw UserError("standard output is closed: messages printed there would be lost");
  }
  Perch perch(state_root(), id);
  if (setup_first) {
    // Recorded pid: the session process that started this poll.
    const std::string unsynced = ensure_perch(perch, static_cast<long long>(::getppid()));
    if (!unsynced.empty()) {
      print_status("vesk poll: " + id + " is set up, but " + unsynced +
                   "; a power cut may undo it");
    }
  }
  PerchDir dir = open_set_up_perch(perch);
  Fd poll_lock = acquire_poll_lock(dir, signals, limit);
  if (!poll_lock.valid()) {
    if (signals.received() != 0) {
      return end_interrupted(perch, signals.received());
    }
    return dir.is_set_up() ? end_timed_out(perch, "another poll kept its turn")
                           : end_stopped(perch);
  }
  try {
    return wait_and_hand_over(dir, signals, limit);
  } catch (const std::exception&) {
    // A stop that overtakes the poll removes the files it works on; that is
    // the documented STOPPED end, not a path error. Nothing was handed over
    // here: a committed hand-over exits without returning.
    if (!dir.is_set_up()) {
      return end_stopped(perch);
    }
    throw;
  }
}

}  // namespace

CommandAction declare_poll(CLI::App& sub) {
  struct PollArguments {
    IdArgument id;
    bool setup = false;
    std::string timeout;
    CLI::Option* timeout_option = nullptr;
    bool no_wait = false;
  };
  auto arguments = std::make_shared<PollArguments>();
  add_id_argument(sub, arguments->id, "ID", "the perch to wait on");
  sub.add_flag("--setup", arguments->setup, "set the perch up first (harmless if it exists)");
  arguments->timeout_option =
      sub.add_option("--timeout", arguments->timeout,
                     "wait at most SECONDS (e.g. 0.5), then end with TIMEOUT:ID, exit 4")
          ->option_text("SECONDS");
  sub.add_flag("--no-wait", arguments->no_wait,
               "hand over what is pending now, deferred included, and return at once")
      ->excludes(arguments->timeout_option);
  sub.footer(sub.get_footer() + "\n\n" + kPollHelp);
  return [&sub, arguments] {
    check_leftover_arguments(sub);
    // The form is judged before the id, as for every other wrong form.
    PollLimit limit;
    auto start = std::chrono::steady_clock::now();
    if (arguments->timeout_option->count() > 0) {
      limit.deadline = start + parse_timeout(arguments->timeout);
    }
    if (arguments->no_wait) {
      limit.deadline = start;
      limit.take_deferred = true;
    }
    return run_poll(required_id(arguments->id, "ID"), arguments->setup, limit);
  };
}

}  // namespace vesk
