// A picture of a fault run: one lane per actor with each run as a bar from
// its start to its end, coloured by how it ended, the signals sent marked on
// it, the faults not tied to a run in a lane of their own, and every finding
// outlined on the runs that show it and listed below. One HTML file with
// inline CSS and SVG, readable offline, whose size grows with the runs by a
// few dozen bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "faults/checker.h"
#include "faults/history.h"

namespace faults {

struct TimelineContext {
  std::string tool;  // the whole command line that runs the tool
  std::uint64_t seed = 0;
  std::string verdict;  // "HOLDS", "VIOLATED", ...
};

// Findings of one class beyond this many are counted, not drawn or listed:
// a tool that loses everything must not make the file grow without end.
inline constexpr std::size_t kTimelineFindingsPerClass = 500;

std::string render_timeline(const History& history, const Verdict& verdict,
                            const TimelineContext& context);

}  // namespace faults
