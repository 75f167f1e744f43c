// A file system as a set of objects (files and directories, as inodes are)
// that keep every version a traced command gave them, with the calls that
// made each version and the calls that made an object durable. A state after
// a power cut is one chosen version per object.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace faults {

using ObjectId = std::size_t;

struct ObjectVersion {
  std::size_t made_by = 0;  // the call that made it, counted from 1; 0: before the command
  unsigned mode = 0;
  std::string content;                      // files
  std::map<std::string, ObjectId> entries;  // directories
  std::vector<std::string> changes;         // what the call did, for reports ("a: mkdir b")
};

class VersionedTree {
 public:
  explicit VersionedTree(unsigned root_mode);

  ObjectId root() const { return 0; }
  // A new object, named by no directory yet. Making one changes nothing a
  // cut could see, so it does not count as a change.
  ObjectId add_file(unsigned mode, std::size_t call);
  ObjectId add_directory(unsigned mode, std::size_t call);

  // The newest version of `id`, to be changed for `call`: a new one unless
  // that call already made it, so one call gives each object one version.
  ObjectVersion& change(ObjectId id, std::size_t call, std::string description);

  // `id` is durable as of `call`: its newest version survives a cut after it.
  void sync(ObjectId id, std::size_t call);
  void sync_all(std::size_t call);

  std::size_t change_count() const { return change_count_; }
  std::size_t object_count() const { return objects_.size(); }
  bool is_directory(ObjectId id) const { return objects_[id].directory; }
  const ObjectVersion& current(ObjectId id) const { return objects_[id].versions.back(); }
  const ObjectVersion& version(ObjectId id, std::size_t index) const {
    return objects_[id].versions[index];
  }

  // The newest version made within the first `calls_done` calls.
  std::size_t version_at(ObjectId id, std::size_t calls_done) const;
  // The newest version a sync within the first `calls_done` calls made sure of.
  std::size_t durable_version(ObjectId id, std::size_t calls_done) const;
  // The last call within the first `calls_done` that synced anything; 0: none.
  std::size_t last_sync(std::size_t calls_done) const;
  // The calls that made any version, in order.
  const std::vector<std::size_t>& change_calls() const { return change_calls_; }

  // Where `id` is now, relative to the root ("." for the root); none when no
  // directory names it.
  std::optional<std::string> path_of(ObjectId id) const;

 private:
  struct Object {
    bool directory = false;
    std::vector<ObjectVersion> versions;
    std::vector<std::size_t> synced_by;
  };
  ObjectId add(bool directory, unsigned mode, std::size_t call);

  std::vector<Object> objects_;
  std::vector<std::size_t> global_syncs_;
  std::vector<std::size_t> sync_calls_;
  std::vector<std::size_t> change_calls_;
  std::size_t change_count_ = 0;
};

}  // namespace faults
