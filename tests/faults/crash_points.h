// Every crash point of a vesk, enumerated: each scenario's command is run
// once under strace to learn its system calls, then once per call and fault
// from a freshly prepared home, with strace injecting the fault at that call
// (SIGKILL before it, a catchable signal at it, EIO or ENOSPC from it), and
// what it left is judged (scenarios.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faults/scenarios.h"

namespace faults {

struct CrashPointSettings {
  ToolCommand tool;
  std::string strace;                 // its absolute path
  std::vector<int> signals;           // injected at each call, besides SIGKILL before it
  bool errors = true;                 // EIO and ENOSPC from each file call
  std::vector<std::string> only;      // scenario names; empty: all
  std::optional<std::string> inject;  // one point only: "SYSCALL:ACTION:when=N"
  unsigned jobs = 1;
  std::filesystem::path work;  // where the homes go
  std::string replay_prefix;   // the command line that picks this tool, for replays
};

// One fault at one call that left something wrong.
struct BadPoint {
  std::string call;     // "#12 linkat call 1 [linkat(...)]"
  std::string fault;    // "SIGKILL before", "EIO"
  std::string ending;   // how the command ended, and its stderr
  std::string verdict;  // Judgement::summary()
  std::string replay;   // the command that repeats this point alone
};

struct ScenarioTally {
  std::string name;
  std::string title;
  std::string skipped;  // why it was not enumerated; empty when it was
  std::size_t calls = 0;
  std::size_t processes = 1;
  std::size_t points = 0;
  std::size_t losing = 0;
  std::size_t doubling = 0;
  std::size_t inventing = 0;
  std::size_t misreporting = 0;
  std::size_t wedging = 0;
  std::size_t window = 0;       // SIGKILL at the poll's commit, reported apart
  std::size_t not_reached = 0;  // the run made fewer such calls than the recorded one
  std::vector<BadPoint> bad;
  std::vector<BadPoint> window_points;
  double seconds = 0;

  bool holds() const { return losing + doubling + inventing + misreporting + wedging == 0; }
};

// Why strace cannot be used here; nothing when it can.
std::optional<std::string> strace_unusable(const std::string& strace, const ToolCommand& tool,
                                           const std::filesystem::path& work);

std::vector<ScenarioTally> enumerate_crash_points(const CrashPointSettings& settings,
                                                  std::ostream& progress);

// "deliver: N points, L losing, D doubling, I inventing, M misreported, W wedged"
// per scenario, then each bad point in full.
std::string render_crash_report(const std::vector<ScenarioTally>& tallies);

// The catchable signals whose default action ends a process.
std::vector<int> terminating_signals();
std::string signal_name(int signal);

}  // namespace faults
