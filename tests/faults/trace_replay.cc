/*
 * Replays traced system calls against an in-memory tree and notes the moments that differ for
 * someone looking after a power cut. replay_trace parses the trace, loads the tree from a
 * snapshot, and passes the calls one by one to follow, which runs the handler registered for a
 * call's name. The helpers turn argument text into paths, numbers and objects, and throw when they
 * meet something the model cannot represent. Working directories and descriptor tables are kept
 * per process id, so the meaning of a call depends on those before it. finish must come last,
 * since it moves the tree and the cuts out.
 */
#include "faults/trace_replay.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "faults/trace_follower.h"

namespace faults {
namespace {

constexpr std::size_t shown_call_limit = 160;

// Relies on the order TreeSnapshot::take produces: the root first, then each directory ahead of
// what it holds, so that a parent's id is known when its child arrives. Everything is recorded
// under call 0, the state before the command.
VersionedTree load_snapshot(const TreeSnapshot& snapshot) {
  const std::vector<TreeSnapshot::Entry>& entries = snapshot.entries();
  if (entries.empty() || !entries.front().path.empty() || !entries.front().directory) {
    throw std::runtime_error("a snapshot without its root directory");
  }
  VersionedTree tree(entries.front().mode);
  std::map<std::string, ObjectId> directories{{"", tree.root()}};
  std::map<std::uint64_t, ObjectId> files;  // by inode: two names, one file
  for (std::size_t index = 1; index < entries.size(); ++index) {
    const TreeSnapshot::Entry& entry = entries[index];
    const std::size_t slash = entry.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : entry.path.substr(0, slash);
    const auto found_parent = directories.find(parent);
    if (found_parent == directories.end()) {
      throw std::runtime_error("a snapshot names " + entry.path + " before its directory");
    }
    ObjectId id = 0;
    if (entry.directory) {
      id = directories[entry.path] = tree.add_directory(entry.mode, 0);
    } else if (const auto same = files.find(entry.inode); same != files.end()) {
      // A second name for an inode reuses the object, so a later write through either name shows
      // under both.
      id = same->second;
    } else {
      id = files[entry.inode] = tree.add_file(entry.mode, 0);
      tree.change(id, 0, "").content = entry.content;
    }
    // For a name directly under the root, slash is npos and npos + 1 wraps to 0, which keeps "a"
    // whole; for "a/b" slash is 1 and the name is "b".
    tree.change(found_parent->second, 0, "").entries[entry.path.substr(slash + 1)] = id;
  }
  return tree;
}

}  // namespace

TraceFollower::TraceFollower(const std::filesystem::path& home, const TreeSnapshot& before)
    : paths_(home), tree_(load_snapshot(before)) {
  // The list starts with a cut ahead of any call, so it holds one even if the command changes
  // nothing.
  cuts_.push_back(CutPoint{});
}

void TraceFollower::follow(const TraceCall& call, std::size_t number) {
  call_number_ = number;
  // Totals from before the handler runs, compared with those after it: a call that moved neither
  // gets no cut. The change count grows on each edit, even one that adds no new version.
  const std::size_t changes = tree_.change_count();
  const std::size_t output = standard_output_.size() + standard_error_.size();
  // A failed call is not applied, and a successful one without a handler is passed over silently
  // rather than refused.
  if (call_result(call).succeeded()) {
    if (const auto handler = handlers().find(call.name); handler != handlers().end()) {
      handler->second(*this, call);
    }
  }
  if (tree_.change_count() != changes ||
      standard_output_.size() + standard_error_.size() != output) {
    cuts_.push_back(cut_after(call, number, false));
  }
}

Recording TraceFollower::finish(const std::vector<TraceCall>& calls) {
  if (calls.empty()) {
    CutPoint exit;
    exit.exited = true;
    cuts_.push_back(exit);
  } else {
    // Added even when follow already made a cut for the last call; the two then differ only in
    // exited.
    cuts_.push_back(cut_after(calls.back(), calls.size(), true));
  }
  return Recording{std::move(tree_), std::move(cuts_)};
}

CutPoint TraceFollower::cut_after(const TraceCall& call, std::size_t number, bool exited) const {
  CutPoint cut;
  cut.calls_done = number;
  cut.after = readable_call(call, paths_.shown_home(), shown_call_limit);
  cut.standard_output = standard_output_;
  cut.standard_error = standard_error_;
  cut.exited = exited;
  return cut;
}

// Always throws, so callers may use a value right after the check that led here.
void TraceFollower::refuse(const TraceCall& call, const std::string& why) const {
  throw std::runtime_error("trace line " + std::to_string(call.line) + ": cannot follow " +
                           readable_call(call, paths_.shown_home(), shown_call_limit) + ": " + why);
}

std::string_view TraceFollower::arg(const TraceCall& call, std::size_t index) const {
  if (index >= call.arguments.size()) {
    refuse(call, "too few arguments");
  }
  return call.arguments[index];
}

std::string TraceFollower::path(const TraceCall& call, std::size_t index) const {
  const std::optional<StringArgument> text = string_argument(arg(call, index));
  if (!text || text->truncated) {
    refuse(call, "a path it cannot read");
  }
  return text->bytes;
}

long long TraceFollower::number(const TraceCall& call, std::size_t index) const {
  const std::optional<long long> value = number_argument(arg(call, index));
  if (!value) {
    refuse(call, "a number it cannot read");
  }
  return *value;
}

// A missing argument gives 0, but one that is present and unreadable is still refused by number.
unsigned TraceFollower::mode_or_zero(const TraceCall& call, std::size_t index) const {
  return index < call.arguments.size() ? static_cast<unsigned>(number(call, index)) : 0;
}

// An absolute path ignores dirfd. Otherwise the base is the process's working directory, unless
// dirfd supplies another: base "/h/d" and path "a" give "/h/d/a".
Place TraceFollower::place_of(const TraceCall& call, std::string_view dirfd,
                              const std::string& path) {
  if (!path.empty() && path.front() == '/') {
    return paths_.place(tree_, path);
  }
  TracedProcess& process = processes_[call.pid];
  std::optional<std::string> base = process.working_directory;
  if (!dirfd.empty()) {
    const std::optional<FdArgument> fd = fd_argument(dirfd);
    if (!fd) {
      refuse(call, "a directory descriptor it cannot read");
    }
    if (fd->number == FdArgument::at_cwd) {
      if (fd->path) {
        // A path shown beside the working-directory marker is remembered, so that later relative
        // calls of this process resolve even when the trace shows none.
        process.working_directory = base = fd->path;
      }
    } else if (fd->path && !fd->deleted) {
      base = fd->path;
    } else if (path.empty() || path == ".") {
      // Only the directory itself is meant, so the descriptor table can answer without a usable
      // path.
      return place_of_descriptor(call, dirfd);
    } else {
      refuse(call, "a path under a removed directory");
    }
  }
  if (!base) {
    refuse(call, "a relative path, with the working directory unknown");
  }
  return paths_.place(tree_, *base + "/" + path);
}

Place TraceFollower::place_of_descriptor(const TraceCall& call, std::string_view fd) {
  Place place;
  if (const auto open = open_file_of(call, fd, true)) {
    place.inside = true;
    place.object = open->object;
    place.path = label(open->object);
  }
  return place;
}

// Finds what a descriptor refers to, or null for a standard stream, something outside the home, or
// a number with neither a table entry nor a path. With strict set, an unreadable token or an
// object the model lacks is refused instead of giving null.
std::shared_ptr<OpenFile> TraceFollower::open_file_of(const TraceCall& call, std::string_view token,
                                                      bool strict) {
  const std::optional<FdArgument> fd = fd_argument(token);
  if (!fd) {
    if (strict) {
      refuse(call, "a descriptor it cannot read");
    }
    return nullptr;
  }
  FdTable& table = *processes_[call.pid].fds;
  const auto found = table.find(fd->number);
  // Checked before the path, because a stream redirected outside the home would otherwise lose its
  // entry below and its output would no longer be recognised.
  if (found != table.end() && found->second->stream != 0) {
    return nullptr;
  }
  if (fd->path && !paths_.inside(*fd->path)) {
    table.erase(fd->number);  // whatever it was, it is a pipe, a memfd or the like now
    return nullptr;
  }
  if (found != table.end()) {
    return found->second;
  }
  if (!fd->path) {
    return nullptr;
  }
  const Place place = paths_.place(tree_, *fd->path);
  if (fd->deleted || !place.object) {
    if (strict) {
      refuse(call, "a descriptor for " + place.path + " it never saw opened");
    }
    return nullptr;
  }
  // Opened before the trace began (inherited): where it points is unknown.
  auto open = std::make_shared<OpenFile>(OpenFile{*place.object, 0, false});
  // Kept in the table so that later calls on this number share one OpenFile.
  table[fd->number] = open;
  return open;
}

int TraceFollower::standard_stream(const TraceCall& call, std::string_view token) {
  const std::optional<FdArgument> fd = fd_argument(token);
  const FdTable& table = *processes_[call.pid].fds;
  const auto found = fd ? table.find(fd->number) : table.end();
  return found == table.end() ? 0 : found->second->stream;
}

// Refuses a path inside the home that the model has no object for, since carrying on would leave
// the tree out of step with the trace.
std::optional<ObjectId> TraceFollower::object_at(const TraceCall& call, std::string_view dirfd,
                                                 const std::string& path) {
  const Place place = place_of(call, dirfd, path);
  if (place.inside && !place.object) {
    refuse(call, "changes " + place.path + ", which the model does not hold");
  }
  return place.object;
}

// Files the change under the call being followed, so several edits of one object by one call share
// a version.
ObjectVersion& TraceFollower::edit(ObjectId object, const std::string& what) {
  return tree_.change(object, call_number_, label(object) + ": " + what);
}

// An object no directory names any more falls back to the name stored in labels_, so reports can
// still refer to it.
std::string TraceFollower::label(ObjectId object) const {
  if (const std::optional<std::string> path = tree_.path_of(object)) {
    return *path;
  }
  const auto found = labels_.find(object);
  return found != labels_.end() ? found->second : "an unnamed object";
}

Recording replay_trace(const std::filesystem::path& home, std::string_view trace,
                       const TreeSnapshot& before) {
  const std::vector<TraceCall> calls = parse_trace(trace);
  TraceFollower replay(home, before);
  for (std::size_t index = 0; index < calls.size(); ++index) {
    // Calls count from 1, because 0 marks what existed before the command.
    replay.follow(calls[index], index + 1);
  }
  return replay.finish(calls);
}

}  // namespace faults
