// The tree one choice of versions gives: what a walk from the root finds,
// in a fixed order, so that equal trees read alike whatever objects made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "faults/versioned_tree.h"

namespace faults {

// One version per object, indexed by ObjectId.
using VersionChoice = std::vector<std::size_t>;

struct StateNode {
  std::string path;  // relative to the root; "" for the root itself
  ObjectId object = 0;
  bool directory = false;
  unsigned mode = 0;
  const std::string* content = nullptr;  // files named first here
  std::string link_of;                   // files named before: where they were first
};

// Directories come before what they hold, names in byte order.
std::vector<StateNode> state_tree(const VersionedTree& tree, const VersionChoice& choice);

std::uint64_t tree_identity(const std::vector<StateNode>& nodes);

}  // namespace faults
