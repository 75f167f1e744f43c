#include "faults/state_tree.h"

#include <map>
#include <string_view>

namespace faults {
namespace {

class TreeWalk {
 public:
  TreeWalk(const VersionedTree& tree, const VersionChoice& choice)
      : tree_(tree), choice_(choice), directory_made_(tree.object_count(), false) {}

  std::vector<StateNode> walk() {
    visit_directory(tree_.root(), "");
    return std::move(nodes_);
  }

 private:
  void visit_directory(ObjectId directory, const std::string& path) {
    const ObjectVersion& version = tree_.version(directory, choice_[directory]);
    nodes_.push_back({path, directory, true, version.mode, nullptr, ""});
    directory_made_[directory] = true;
    for (const auto& [name, child] : version.entries) {
      const std::string child_path = path.empty() ? name : path + "/" + name;
      if (!tree_.is_directory(child)) {
        visit_file(child, child_path);
      } else if (!directory_made_[child]) {
        // A directory named twice (an old and a new parent of a move, each
        // at a version of its own) or inside itself is made at its first
        // place only: a real directory has one parent.
        visit_directory(child, child_path);
      }
    }
  }

  void visit_file(ObjectId file, const std::string& path) {
    const ObjectVersion& version = tree_.version(file, choice_[file]);
    const auto [first, inserted] = first_path_.emplace(file, path);
    if (inserted) {
      nodes_.push_back({path, file, false, version.mode, &version.content, ""});
    } else {
      nodes_.push_back({path, file, false, version.mode, nullptr, first->second});
    }
  }

  const VersionedTree& tree_;
  const VersionChoice& choice_;
  std::vector<bool> directory_made_;
  std::map<ObjectId, std::string> first_path_;
  std::vector<StateNode> nodes_;
};

// FNV-1a, fed lengths before bytes so that no two node lists run together.
class Fnv {
 public:
  void add(std::string_view bytes) {
    add_number(bytes.size());
    for (const char c : bytes) {
      mix(static_cast<unsigned char>(c));
    }
  }
  void add_number(std::uint64_t number) {
    for (int shift = 0; shift < 64; shift += 8) {
      mix(static_cast<unsigned char>(number >> shift));
    }
  }
  std::uint64_t value() const { return value_; }

 private:
  void mix(unsigned char byte) {
    value_ ^= byte;
    value_ *= 0x100000001b3ULL;
  }
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::vector<StateNode> state_tree(const VersionedTree& tree, const VersionChoice& choice) {
  return TreeWalk(tree, choice).walk();
}

std::uint64_t tree_identity(const std::vector<StateNode>& nodes) {
  Fnv hash;
  for (const StateNode& node : nodes) {
    hash.add(node.path);
    hash.add_number(node.directory ? 1 : node.content ? 2 : 3);
    hash.add_number(node.mode);
    hash.add(node.content ? std::string_view(*node.content) : std::string_view(node.link_of));
  }
  return hash.value();
}

}  // namespace faults
