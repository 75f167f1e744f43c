// The replay's state as it follows a trace call by call: the model of the
// home, the traced processes, and the cut points so far. The calls it knows
// are in trace_calls.cc, what they change in trace_changes.cc.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults/crash_states.h"
#include "faults/home_paths.h"
#include "faults/process_table.h"
#include "faults/syscall_trace.h"
#include "faults/trace_replay.h"
#include "faults/versioned_tree.h"

namespace faults {

class TraceFollower {
 public:
  TraceFollower(const std::filesystem::path& home, const TreeSnapshot& before);

  void follow(const TraceCall& call, std::size_t number);
  Recording finish(const std::vector<TraceCall>& calls);

 private:
  using Handler = std::function<void(TraceFollower&, const TraceCall&)>;
  static const std::map<std::string_view, Handler>& handlers();

  // Arguments, refusing what is not there.
  std::string_view arg(const TraceCall& call, std::size_t index) const;
  std::string path(const TraceCall& call, std::size_t index) const;
  long long number(const TraceCall& call, std::size_t index) const;
  unsigned mode_or_zero(const TraceCall& call, std::size_t index) const;
  long returned(const TraceCall& call) const { return static_cast<long>(*call_result(call).value); }

  // Where a call's paths and descriptors lead. A descriptor into the home
  // that leads nowhere the model knows is refused when `strict`, else none.
  Place place_of(const TraceCall& call, std::string_view dirfd, const std::string& path);
  Place place_of_descriptor(const TraceCall& call, std::string_view fd);
  std::shared_ptr<OpenFile> open_file_of(const TraceCall& call, std::string_view fd, bool strict);
  // 1 or 2 where `fd` is the command's own standard output or error, else 0.
  int standard_stream(const TraceCall& call, std::string_view fd);
  std::optional<ObjectId> object_at(const TraceCall& call, std::string_view dirfd,
                                    const std::string& path);

  // What the calls change (trace_changes.cc).
  void open_file(const TraceCall& call, std::string_view dirfd, const std::string& path,
                 std::string_view flags, unsigned mode);
  void write_bytes(const TraceCall& call, std::string_view fd, const StringArgument& bytes,
                   std::optional<long long> offset);
  void write_data(const TraceCall& call, std::string_view fd, const std::string& data,
                  std::optional<long long> offset);
  void copy_range(const TraceCall& call, std::string_view in_fd, std::string_view in_offset,
                  std::string_view out_fd, std::string_view out_offset);
  void read_bytes(const TraceCall& call);
  void set_size(const TraceCall& call, ObjectId object, long long size);
  void allocate(const TraceCall& call);
  void rename_places(const TraceCall& call, const Place& from, const Place& to,
                     std::string_view flags);
  void exchange(const TraceCall& call, const Place& from, const Place& to);
  void move(const Place& from, const Place& to);
  void link_object(const TraceCall& call, std::string_view from_dirfd, const std::string& from_path,
                   std::string_view to_dirfd, const std::string& to_path, std::string_view flags);
  void remove_name(const TraceCall& call, const Place& place, bool directory);
  void make_directory(const TraceCall& call, const Place& place, unsigned mode);
  void change_mode(std::optional<ObjectId> object, unsigned mode);
  void sync(const TraceCall& call, bool everything);
  // Descriptors, processes and refusals (trace_calls.cc).
  void duplicate(const TraceCall& call, std::string_view from, long to);
  void close_range(const TraceCall& call);
  void change_directory(const TraceCall& call, std::optional<std::string> path);
  void start_child(const TraceCall& call, std::string_view flags);
  void refuse_inside(const TraceCall& call, const Place& place, const std::string& why);
  void refuse_writes_to(const TraceCall& call, std::string_view fd);
  void refuse_shared_mapping(const TraceCall& call);

  // A new version of `object` for this call, described as "path: what".
  ObjectVersion& edit(ObjectId object, const std::string& what);
  std::string label(ObjectId object) const;
  CutPoint cut_after(const TraceCall& call, std::size_t number, bool exited) const;
  [[noreturn]] void refuse(const TraceCall& call, const std::string& why) const;

  HomePaths paths_;
  VersionedTree tree_;
  ProcessTable processes_;
  std::map<ObjectId, std::string> labels_;  // what to call objects no directory names
  std::string standard_output_;
  std::string standard_error_;
  std::vector<CutPoint> cuts_;
  std::size_t call_number_ = 0;
};

}  // namespace faults
