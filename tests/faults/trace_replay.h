// Follows a traced command's system calls over a model of its home: every
// call that changes the home gives the objects it changes a new version, and
// every moment a power cut could tell apart becomes a cut point.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "faults/crash_states.h"
#include "faults/versioned_tree.h"

namespace faults {

struct Recording {
  VersionedTree tree;
  std::vector<CutPoint> cuts;
};

// Throws std::runtime_error naming the trace line of a call it cannot follow.
Recording replay_trace(const std::filesystem::path& home, std::string_view trace,
                       const TreeSnapshot& before);

}  // namespace faults
