// Trees on disk: TreeSnapshot::take reads one (declared in crash_states.h),
// write_tree writes a state's.
#pragma once

#include <filesystem>
#include <vector>

#include "faults/state_tree.h"

namespace faults {

// Empties `root` (which stays, and gets the root node's mode) and makes
// `nodes` under it, modes and hard links as given. Throws
// std::filesystem::filesystem_error or std::runtime_error.
void write_tree(const std::vector<StateNode>& nodes, const std::filesystem::path& root);

}  // namespace faults
