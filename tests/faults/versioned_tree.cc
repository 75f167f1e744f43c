/*
 * Stores each object's history as a list of versions stamped with the call that made them, and
 * answers what existed, or was synced, after a given number of calls. Edits go through change,
 * syncs are logged beside them, and the queries binary-search those logs. That works only while
 * call numbers never decrease from one edit or sync to the next.
 */
#include "faults/versioned_tree.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace faults {

VersionedTree::VersionedTree(unsigned root_mode) {
  // The first object gets id 0, which root() relies on.
  add(true, root_mode, 0);
}

// The id is the object's index; objects are never removed, so ids stay valid.
ObjectId VersionedTree::add(bool directory, unsigned mode, std::size_t call) {
  Object object;
  object.directory = directory;
  ObjectVersion first;
  first.made_by = call;
  first.mode = mode;
  object.versions.push_back(std::move(first));
  objects_.push_back(std::move(object));
  return objects_.size() - 1;
}

ObjectId VersionedTree::add_file(unsigned mode, std::size_t call) {
  return add(false, mode, call);
}

ObjectId VersionedTree::add_directory(unsigned mode, std::size_t call) {
  return add(true, mode, call);
}

ObjectVersion& VersionedTree::change(ObjectId id, std::size_t call, std::string description) {
  std::vector<ObjectVersion>& versions = objects_[id].versions;
  if (versions.back().made_by != call) {
    // The new version starts as a full copy, so callers alter only what differs; the change notes
    // start afresh.
    ObjectVersion next = versions.back();
    next.made_by = call;
    next.changes.clear();
    versions.push_back(std::move(next));
  }
  if (!description.empty()) {
    versions.back().changes.push_back(std::move(description));
  }
  if (change_calls_.empty() || change_calls_.back() != call) {
    change_calls_.push_back(call);
  }
  ++change_count_;
  return versions.back();
}

void VersionedTree::sync(ObjectId id, std::size_t call) {
  objects_[id].synced_by.push_back(call);
  // Logged here as well as per object, so last_sync finds either kind of sync in one list.
  sync_calls_.push_back(call);
}

void VersionedTree::sync_all(std::size_t call) {
  global_syncs_.push_back(call);
  sync_calls_.push_back(call);
}

// With versions made by calls 0, 3 and 7 and calls_done 5, the search stops at index 2 and the
// result is 1. An object made later than calls_done gives 0, its first version.
std::size_t VersionedTree::version_at(ObjectId id, std::size_t calls_done) const {
  const std::vector<ObjectVersion>& versions = objects_[id].versions;
  const auto after = std::upper_bound(
      versions.begin(), versions.end(), calls_done,
      [](std::size_t done, const ObjectVersion& version) { return done < version.made_by; });
  return after == versions.begin() ? 0 : static_cast<std::size_t>(after - versions.begin()) - 1;
}

namespace {

// The last of the ascending `calls` within the first `calls_done`; 0: none.
std::size_t last_within(const std::vector<std::size_t>& calls, std::size_t calls_done) {
  const auto after = std::upper_bound(calls.begin(), calls.end(), calls_done);
  return after == calls.begin() ? 0 : *(after - 1);
}

}  // namespace

// Takes the later of the object's own sync and a global one, then the version current at that
// call: versions from calls 0, 3 and 7 with a sync at 5 give index 1.
std::size_t VersionedTree::durable_version(ObjectId id, std::size_t calls_done) const {
  const std::size_t synced = std::max(last_within(objects_[id].synced_by, calls_done),
                                      last_within(global_syncs_, calls_done));
  // What was there before the command counts as durable.
  return synced == 0 ? 0 : version_at(id, synced);
}

std::size_t VersionedTree::last_sync(std::size_t calls_done) const {
  return last_within(sync_calls_, calls_done);
}

std::optional<std::string> VersionedTree::path_of(ObjectId id) const {
  if (id == root()) {
    return ".";
  }
  // Searches breadth first, so an object with several names gets one of the shallowest. Marking
  // directories as seen keeps each from being queued twice.
  std::deque<std::pair<ObjectId, std::string>> queue{{root(), ""}};
  std::vector<bool> seen(objects_.size(), false);
  seen[root()] = true;
  while (!queue.empty()) {
    const auto [directory, path] = queue.front();
    queue.pop_front();
    for (const auto& [name, child] : current(directory).entries) {
      const std::string child_path = path.empty() ? name : path + "/" + name;
      if (child == id) {
        return child_path;
      }
      if (objects_[child].directory && !seen[child]) {
        seen[child] = true;
        queue.emplace_back(child, child_path);
      }
    }
  }
  return std::nullopt;
}

}  // namespace faults
