// poll: parses the limits of a poll and prints how it ended (polling.h).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "commands.h"
#include "perch.h"
#include "perch_id.h"
#include "poller.h"
#include "polling.h"
#include "state_root.h"
#include "text.h"
#include "user_error.h"

namespace vesk {

namespace {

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
    "at least once: a consumer that keeps such output sees repeats.";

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

// A drain's lists of thousands of names are made, freed and made again: kept
// in the heap, the memory one freed is the next one's, where given back to
// the system each would have its pages faulted in anew.
void keep_freed_memory() {
  constexpr int kLargestKept = 32 << 20;  // the most the C library allows
  ::mallopt(M_MMAP_THRESHOLD, kLargestKept);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kLargestKept);
}

int run_poll(const std::string& id, bool setup_first, const PollLimit& limit) {
  // First of all: from here on no termination signal kills the poll.
  TerminationSignals signals;
  keep_freed_memory();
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
  PollEnd end = poll_perch(dir, signals, limit, [&] {
    print_status("vesk poll: another poll is waiting on " + id + "; this one waits its turn");
  });
  switch (end.kind) {
    case PollEnd::Kind::TimedOut:
      return end_timed_out(perch, end.why);
    case PollEnd::Kind::Stopped:
      return end_stopped(perch);
    case PollEnd::Kind::Interrupted:
      return end_interrupted(perch, end.signal_number);
    case PollEnd::Kind::WriteFailed:
      break;
  }
  print_status("vesk poll: cannot write messages to standard output: " +
               std::generic_category().message(end.error) +
               "; every message stays for the next poll");
  return kExitFailure;
}

}  // namespace

CommandAction declare_poll(CommandArguments& command) {
  struct PollArguments {
    IdArgument id;
    bool setup = false;
    std::string timeout;
    bool timeout_given = false;
    bool no_wait = false;
  };
  auto arguments = std::make_shared<PollArguments>();
  add_id_argument(command, arguments->id, "ID", "the perch to wait on", true);
  command.add_flag("--setup", arguments->setup, "set the perch up first (harmless if it exists)");
  command.add_option("--timeout", "SECONDS", arguments->timeout, arguments->timeout_given,
                     "wait at most SECONDS (decimal, e.g. 0.5), the wait for its turn included; "
                     "with nothing handed over by then, end with TIMEOUT:ID, exit 4");
  command.add_flag("--no-wait", arguments->no_wait,
                   "hand over what is pending now, deferred included, and return at once; "
                   "with nothing pending, end with TIMEOUT:ID, exit 4 (not with --timeout)");
  command.add_exclusion("--timeout", "--no-wait");
  command.add_footer(kPollHelp);
  return [&command, arguments] {
    check_leftover_arguments(command);
    // The form is judged before the id, as for every other wrong form.
    PollLimit limit;
    auto start = std::chrono::steady_clock::now();
    if (arguments->timeout_given) {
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
