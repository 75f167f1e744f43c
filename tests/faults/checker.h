// Judges a fault run's history against the guarantees a vesk makes:
//
//   lost         an acknowledged delivery (exit 0 and its token) that no poll
//                exiting 0 handed over, on a perch no stop could have emptied
//   doubled      a message handed over twice by polls that exited 0
//   reordered    one sender's acknowledged messages to one perch handed over
//                out of the order they were acknowledged in
//   invented     output that is no body sent to that perch, or a delivery
//                that reported failure yet arrived
//   corrupted    a handed-over body whose bytes differ from those sent
//   crashed      a run that died of a signal nobody sent it
//   hung         a run that overran its bound
//   left running a process of the tool still alive at the end
//
// What is allowed is counted apart: output of polls that did not exit 0,
// messages a stop discarded, unacknowledged deliveries that arrived once, and
// messages a poll printed right before a SIGKILL that are gone afterwards
// (the one-step window no tool can close).
#pragma once

#include <array>
#include <cstddef>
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
  Crashed,
  Hung,
  LeftRunning,
};
inline constexpr std::size_t kViolationKinds = 8;
std::string_view violation_name(Violation kind);

struct Finding {
  Violation kind;
  std::optional<std::size_t> message{};  // index into History::messages
  std::vector<std::size_t> runs{};       // indices into History::runs that show it
  std::string detail{};
};

struct Allowed {
  std::size_t printed_by_failed_polls = 0;   // printed by polls that did not exit 0
  std::size_t discarded_by_stop = 0;         // acknowledged, then a stop emptied the perch
  std::size_t unacknowledged_arrived = 0;    // an unacknowledged delivery arrived, once
  std::size_t printed_then_killed = 0;       // the one-step window: printed, SIGKILLed, gone
  std::size_t untracked_bodies = 0;          // empty bodies, which carry no tag
};

struct Verdict {
  std::array<std::size_t, kViolationKinds> counts{};
  std::vector<Finding> findings;  // every violation, in the order found
  Allowed allowed;
  std::size_t messages_sent = 0;
  std::size_t acknowledged = 0;
  std::size_t handed_over = 0;

  std::size_t count(Violation kind) const { return counts[static_cast<std::size_t>(kind)]; }
  bool holds() const;
};

Verdict check(const History& history);

}  // namespace faults
