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

#include "faults/output_digest.h"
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
  std::string tag;             // empty for an untracked (empty) body
  std::size_t tag_offset = 0;  // where the tag starts in the body
  std::size_t body_size = 0;
  std::uint64_t body_hash = 0;  // the body's bytes are not kept (body_hash.h)
  std::string body_start{};     // its first bytes, for a witness
  std::string perch;            // where it was sent
  std::string from;             // the sender id the delivery named (FROM, or MY_ID of a reply)
  std::size_t sender = 0;       // the actor that sent it: one process at a time
  std::size_t sequence = 0;     // that actor's count of messages, from 1
  std::size_t run = 0;          // the run that delivered it (index into History::runs)
  bool deferred = false;
  bool probe = false;  // sent right after a stop, to a perch that should be gone
};

// Fills in the body's size, hash and first bytes.
void describe_body(Message& message, std::string_view body);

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
  // The home's disk was full when it started (the filler's), or had no room
  // for the largest message when it failed (the backlog's).
  bool disk_full = false;
  OutputRecord output{};
  std::string standard_error{};  // cut at kErrorBytes
  bool error_overflow = false;
};

inline constexpr std::size_t kErrorBytes = 64 * 1024;

// How long the final drain lets a poll wait for a marker before it sends
// another and starts the perch's poll afresh. A fresh poll prints what is
// pending at once, so a marker acknowledged before it began and not handed
// over in this time is not held.
inline constexpr double kDrainPatienceMs = 10000;

struct FaultEvent {
  double at_ms = 0;
  std::string text;
};

struct Period {
  double from_ms = 0;
  double to_ms = 0;
};

struct History {
  std::vector<Message> messages;
  std::vector<Run> runs;
  std::vector<FaultEvent> events;         // faults not tied to one run (a full disk)
  std::vector<Period> disk_full;          // when the home's disk was full
  std::vector<std::string> left_running;  // processes of the tool alive at the end
  // Perches whose final drain never handed its marker over: what was pending
  // there cannot be told apart from what was lost.
  std::vector<std::string> undrained;
};

// Whether `text` holds `token` (such as "SENT:p1") as a whole word: "SENT:p1"
// is not found in "SENT:p10".
bool has_token(std::string_view text, std::string_view token);

// A delivery the tool acknowledged: exit 0 and its token on stderr, or exit 3
// and its _UNSYNCED token (delivered, not yet synced).
bool acknowledged(const Run& run);
// A delivery that said it succeeded without its token.
bool succeeded_without_token(const Run& run);
// A delivery that ended on its own with a failing exit code.
bool reported_failure(const Run& run);
// A stop that said it stopped its perch; how many messages it said it
// discarded, when it said.
bool stopped(const Run& run);
std::optional<std::size_t> reported_discards(const Run& run);

// What the digest needs to check the message with this tag.
OutputDigest::Lookup lookup_in(const History& history);

// The whole history as JSON lines, for judging again elsewhere: first the
// options, then every message (with its body's hash), every run (with what
// its output held), every fault event, disk-full period, process left
// running and undrained perch. Each line names its record.
void write_history(const History& history, std::string_view options_json, std::ostream& out);

}  // namespace faults
