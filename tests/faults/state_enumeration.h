// The states a cut may leave under each persistence model, as choices of a
// version for every object of a recording; distinct trees only.
#pragma once

#include <cstddef>

#include "faults/crash_states.h"
#include "faults/versioned_tree.h"

namespace faults {

CrashStates::Enumeration posix_states(const VersionedTree& tree, std::size_t cut,
                                      std::size_t calls_done, StateBound bound);

CrashStates::Enumeration ext4_ordered_states(const VersionedTree& tree, std::size_t cut,
                                             std::size_t calls_done, StateBound bound);

}  // namespace faults
