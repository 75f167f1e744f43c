// What a fault run did: every message sent, every run of the tool with how it
// ended and what it printed, every fault injected. The checker judges this
// record alone, so it can be built by hand in tests and written out for
// analysis elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "proc/process.h"

namespace faults {

enum class RunKind {
  Setup,
  Stop,
  Deliver,
  Send,
  SendDeferred,
  Reply,
  Poll,
  List,
  SessionResume,
  CleanupSession,
};

std::string_view kind_name(RunKind kind);
bool sends_message(RunKind kind);

// The unique mark every tracked body carries, found by content in any output.
inline constexpr std::string_view kTagStart = "{{vesk-faults s";
std::string tag_text(std::size_t sender, std::size_t sequence);

struct Message {
  std::string tag;     // empty for an untracked (empty) body
  std::string body;
  std::size_t tag_offset = 0;  // where the tag starts in the body
  std::string perch;           // where it was sent
  std::size_t sender = 0;      // the actor that sent it
  std::size_t sequence = 0;    // that actor's count of messages, from 1
  std::size_t run = 0;         // the run that delivered it (index into History::runs)
};

struct SignalSent {
  int signal = 0;
  double at_ms = 0;  // since the fault run started
  bool at_first_output = false;
};

struct Run {
  std::size_t number = 0;  // 1-based, in start order
  std::string actor;       // "sender 2", "consumer p1", "admin", "stopper", "drain"
  RunKind kind = RunKind::List;
  std::vector<std::string> arguments{};  // after the tool's own path
  std::string perch{};                   // the perch it targets or polls
  std::optional<std::size_t> message{};  // the message it sent (index into History::messages)
  double start_ms = 0;
  double end_ms = 0;
  proc::ExitStatus status{};
  bool failed_to_start = false;
  bool hung = false;  // overran its bound and was killed by the checker
  bool streams_held_open = false;
  bool drain = false;  // part of the final, fault-free drain
  std::vector<SignalSent> signals{};
  std::optional<int> descriptor_limit{};
  bool disk_full = false;  // the home's disk was full when it started
  std::string standard_output{};
  std::string standard_error{};
};

struct FaultEvent {
  double at_ms = 0;
  std::string text;
};

struct History {
  std::vector<Message> messages;
  std::vector<Run> runs;
  std::vector<FaultEvent> events;       // faults not tied to one run (a full disk)
  std::vector<std::string> left_running;  // processes of the tool alive at the end
};

// A delivery the tool acknowledged: exit 0 and its token on stderr.
bool acknowledged(const Run& run);
// A delivery that ended on its own with a failing exit code.
bool reported_failure(const Run& run);

// One JSON object per line for each run, for analysis elsewhere.
void write_history(const History& history, std::ostream& out);

}  // namespace faults
