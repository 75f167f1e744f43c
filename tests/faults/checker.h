// Judges a fault run's history against the guarantees a vesk makes. Each
// fault is counted in one class:
//
//   lost              an acknowledged delivery that no poll exiting 0 handed
//                     over, and that no allowance below explains
//   doubled           a message handed over twice by polls that exited 0
//   reordered         one sender's acknowledged messages to one perch handed
//                     over out of the order they were acknowledged in
//   invented          output that is no body sent to that perch: a tag never
//                     sent, or a message handed over at a perch it was not
//                     sent to (then it is not also lost)
//   corrupted         a handed-over body whose bytes differ, a frame whose
//                     header gives the wrong LENGTH or sender, or a hand-over
//                     that breaks the frame format
//   misreported       an exit code and token that say the opposite of what
//                     happened: a delivery that exits 0 without its token, one
//                     that reported failure yet arrived, a stop that said
//                     STOPPED while its perch took a delivery right after
//   refused           a delivery that failed with no fault anywhere near it
//   slow to wake      a waiting poll that showed nothing for longer than the
//                     wake bound after a message was acknowledged to its perch
//   woken by deferred a poll that exited 0 handing over deferred messages only
//   wide window       the median gap between a hand-over's last output byte
//                     and its exit is wider than the window bound: a SIGKILL
//                     there takes output the caller then drops
//   crashed           a run that died of a signal nobody sent it
//   hung              a run that overran its bound, or a perch whose final
//                     drain never completed
//   left running      a process of the tool still alive at the end
//   overflow          a run that printed more than a sound one could
//
// Allowed, and counted apart, each within a bound that a tool breaking it
// cannot pass: output of polls that did not exit 0; messages a stop
// discarded (only for a stop that began before any poll exiting 0 could have
// handed them over, and never more than the stop said it discarded);
// unacknowledged deliveries; and messages a poll printed whole right before
// a SIGKILL, when every message that poll printed is gone (the one-step
// window no tool can close).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults/history.h"

namespace faults {

enum class Violation {
  Lost,
  Doubled,
  Reordered,
  Invented,
  Corrupted,
  Misreported,
  Refused,
  SlowToWake,
  WokenByDeferred,
  WideWindow,
  Crashed,
  Hung,
  LeftRunning,
  Overflow,
};
inline constexpr std::size_t kViolationKinds = 14;
std::string_view violation_name(Violation kind);

struct Finding {
  Violation kind;
  std::optional<std::size_t> message{};  // index into History::messages
  std::vector<std::size_t> runs{};       // indices into History::runs that show it
  std::string detail{};
};

struct Allowed {
  std::size_t printed_by_failed_polls = 0;  // printed by polls that did not exit 0
  std::size_t discarded_by_stop = 0;        // acknowledged, then a stop emptied the perch
  std::size_t stops_excusing = 0;           // the stops that did
  std::size_t unacknowledged_arrived = 0;   // an unacknowledged delivery arrived, once
  std::size_t unacknowledged_never_arrived = 0;
  std::size_t printed_then_killed = 0;  // the one-step window: printed, SIGKILLed, gone
  std::size_t polls_excused = 0;        // the SIGKILLed polls those came from
  std::size_t kills_after_output = 0;   // SIGKILLed polls that had printed a message
  std::size_t untracked_bodies = 0;     // empty bodies, which carry no tag
  std::size_t undetermined = 0;         // acknowledged to a perch whose drain never completed
  std::size_t unframed_hand_overs = 0;  // bodies checked, frames not: a format of the tool's own
  std::size_t failed_under_faults = 0;  // deliveries that failed with a fault near them
};

// Milliseconds at a few percentiles.
struct Spread {
  std::size_t samples = 0;
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
};
Spread spread_of(std::vector<double> values);

struct Availability {
  std::size_t runs = 0;
  std::size_t succeeded = 0;  // exit 0 (or 3, done but not synced, for a delivery or stop)
  std::size_t failed = 0;     // ended on its own with another code
  std::size_t killed = 0;     // ended by a signal the checker sent
  std::size_t other = 0;      // could not start, or died of a signal nobody sent
};

struct CheckSettings {
  // A waiting poll shows a message acknowledged to its perch within this.
  // The reference tool wakes within milliseconds; a second leaves room for a
  // loaded machine and sanitizers and still catches a tool that sleeps on it.
  double wake_bound_ms = 1000;
  // The median gap between a hand-over's last output byte and its exit. The
  // reference tool's gap is one rename and the exit, well under a
  // millisecond; what the checker measures adds its own reaping, a few
  // milliseconds on a busy machine. 50 ms stays far from both.
  double window_bound_ms = 50;
};

struct Verdict {
  std::array<std::size_t, kViolationKinds> counts{};
  std::vector<Finding> findings;  // every violation, in the order found
  Allowed allowed;
  std::size_t messages_sent = 0;
  std::size_t acknowledged = 0;
  std::size_t handed_over = 0;
  Spread wake;       // acknowledgement to a waiting poll's first output
  Spread hand_over;  // acknowledgement to the exit 0 of the poll that handed it over
  Spread window;     // a hand-over's last output byte to its exit
  std::map<std::string, Availability> availability;  // by command

  std::size_t count(Violation kind) const { return counts[static_cast<std::size_t>(kind)]; }
  bool holds() const;
};

Verdict check(const History& history, const CheckSettings& settings = {});

}  // namespace faults
