// The calls the replay follows: which argument means what, and the
// bookkeeping of descriptors, processes and the calls it refuses.

#include "faults/trace_follower.h"

#include <climits>

namespace faults {

// Looks up a call by name and lets its handler pick the arguments by position for a method that
// updates the model; path-only calls and their directory-descriptor forms share the same methods,
// the former with an empty `dirfd`. The methods below keep what later calls depend on, above all
// the descriptor table and working directory of a process. Calls have to be followed in trace
// order, because a descriptor number means whatever the latest open, dup or close left in the
// table. What the model cannot follow goes to refuse(), which does not return.
const std::map<std::string_view, TraceFollower::Handler>& TraceFollower::handlers() {
  using R = TraceFollower;
  using C = const TraceCall&;
  static const std::map<std::string_view, Handler> table = {
      {"open",
       [](R& r, C c) { r.open_file(c, "", r.path(c, 0), r.arg(c, 1), r.mode_or_zero(c, 2)); }},
      {"openat",
       [](R& r, C c) {
         r.open_file(c, r.arg(c, 0), r.path(c, 1), r.arg(c, 2), r.mode_or_zero(c, 3));
       }},
      {"openat2",
       [](R& r, C c) {
         // openat2 passes flags and mode inside a struct. Missing flags become empty and a missing
         // or unreadable mode becomes 0, so such a call passes for a plain read-only open.
         const std::string how(r.arg(c, 2));
         const std::string flags = struct_field(how, "flags").value_or("");
         const auto mode = number_argument(struct_field(how, "mode").value_or("0"));
         r.open_file(c, r.arg(c, 0), r.path(c, 1), flags, static_cast<unsigned>(mode.value_or(0)));
       }},
      {"creat",
       [](R& r, C c) {
         r.open_file(c, "", r.path(c, 0), "O_CREAT|O_WRONLY|O_TRUNC", r.mode_or_zero(c, 1));
       }},
      {"write",
       [](R& r, C c) {
         // Bytes that cannot be read as a string count as empty and cut short, so write_bytes
         // refuses the call if it returned more than 0. Without an offset the write goes to the
         // descriptor's own position and moves it.
         r.write_bytes(c, r.arg(c, 0),
                       string_argument(r.arg(c, 1)).value_or(StringArgument{"", true}),
                       std::nullopt);
       }},
      {"pwrite64",
       [](R& r, C c) {
         r.write_bytes(c, r.arg(c, 0),
                       string_argument(r.arg(c, 1)).value_or(StringArgument{"", true}),
                       r.number(c, 3));
       }},
      {"writev",
       [](R& r, C c) { r.write_bytes(c, r.arg(c, 0), iovec_bytes(r.arg(c, 1)), std::nullopt); }},
      {"pwritev",
       [](R& r, C c) { r.write_bytes(c, r.arg(c, 0), iovec_bytes(r.arg(c, 1)), r.number(c, 3)); }},
      {"pwritev2",
       [](R& r, C c) {
         // RWF_APPEND writes at the end of the file whatever the offset says, so a write into the
         // home is refused before the offset is looked at.
         if (has_flag(r.arg(c, 4), "RWF_APPEND")) {
           r.refuse_writes_to(c, r.arg(c, 0));
         }
         // An offset of -1 asks for the current file position, as writev does; it becomes no
         // offset, so the position moves too.
         const long long offset = r.number(c, 3);
         r.write_bytes(c, r.arg(c, 0), iovec_bytes(r.arg(c, 1)),
                       offset < 0 ? std::nullopt : std::optional<long long>(offset));
       }},
      {"read", [](R& r, C c) { r.read_bytes(c); }},
      {"readv", [](R& r, C c) { r.read_bytes(c); }},
      {"lseek",
       [](R& r, C c) {
         // lseek returns the new absolute position, so SEEK_SET, SEEK_CUR and SEEK_END need no
         // telling apart.
         if (const auto open = r.open_file_of(c, r.arg(c, 0), false)) {
           open->offset = static_cast<std::uint64_t>(*call_result(c).value);
         }
       }},
      {"ftruncate",
       [](R& r, C c) {
         if (const auto open = r.open_file_of(c, r.arg(c, 0), true)) {
           r.set_size(c, open->object, r.number(c, 1));
         }
       }},
      {"truncate",
       [](R& r, C c) {
         if (const auto object = r.object_at(c, "", r.path(c, 0))) {
           r.set_size(c, *object, r.number(c, 1));
         }
       }},
      {"fallocate", [](R& r, C c) { r.allocate(c); }},
      {"rename",
       [](R& r, C c) {
         r.rename_places(c, r.place_of(c, "", r.path(c, 0)), r.place_of(c, "", r.path(c, 1)), "");
       }},
      {"renameat",
       [](R& r, C c) {
         r.rename_places(c, r.place_of(c, r.arg(c, 0), r.path(c, 1)),
                         r.place_of(c, r.arg(c, 2), r.path(c, 3)), "");
       }},
      {"renameat2",
       [](R& r, C c) {
         r.rename_places(c, r.place_of(c, r.arg(c, 0), r.path(c, 1)),
                         r.place_of(c, r.arg(c, 2), r.path(c, 3)), r.arg(c, 4));
       }},
      {"link", [](R& r, C c) { r.link_object(c, "", r.path(c, 0), "", r.path(c, 1), ""); }},
      {"linkat",
       [](R& r, C c) {
         r.link_object(c, r.arg(c, 0), r.path(c, 1), r.arg(c, 2), r.path(c, 3), r.arg(c, 4));
       }},
      {"unlink", [](R& r, C c) { r.remove_name(c, r.place_of(c, "", r.path(c, 0)), false); }},
      {"rmdir", [](R& r, C c) { r.remove_name(c, r.place_of(c, "", r.path(c, 0)), true); }},
      {"unlinkat",
       [](R& r, C c) {
         r.remove_name(c, r.place_of(c, r.arg(c, 0), r.path(c, 1)),
                       has_flag(r.arg(c, 2), "AT_REMOVEDIR"));
       }},
      {"mkdir",
       [](R& r, C c) {
         r.make_directory(c, r.place_of(c, "", r.path(c, 0)), r.mode_or_zero(c, 1));
       }},
      {"mkdirat",
       [](R& r, C c) {
         r.make_directory(c, r.place_of(c, r.arg(c, 0), r.path(c, 1)), r.mode_or_zero(c, 2));
       }},
      {"chmod",
       [](R& r, C c) { r.change_mode(r.object_at(c, "", r.path(c, 0)), r.mode_or_zero(c, 1)); }},
      {"fchmod",
       [](R& r, C c) {
         if (const auto open = r.open_file_of(c, r.arg(c, 0), true)) {
           r.change_mode(open->object, r.mode_or_zero(c, 1));
         }
       }},
      {"fchmodat",
       [](R& r, C c) {
         r.change_mode(r.object_at(c, r.arg(c, 0), r.path(c, 1)), r.mode_or_zero(c, 2));
       }},
      {"fchmodat2",
       [](R& r, C c) {
         r.change_mode(r.object_at(c, r.arg(c, 0), r.path(c, 1)), r.mode_or_zero(c, 2));
       }},
      {"fsync", [](R& r, C c) { r.sync(c, false); }},
      {"fdatasync", [](R& r, C c) { r.sync(c, false); }},
      {"syncfs", [](R& r, C c) { r.sync(c, true); }},
      {"sync", [](R& r, C) { r.tree_.sync_all(r.call_number_); }},
      {"close",
       [](R& r, C c) {
         // Only this number goes. A duplicate made by dup holds the same OpenFile and keeps its
         // position.
         if (const auto fd = fd_argument(r.arg(c, 0))) {
           r.processes_[c.pid].fds->erase(fd->number);
         }
       }},
      {"close_range", [](R& r, C c) { r.close_range(c); }},
      {"dup", [](R& r, C c) { r.duplicate(c, r.arg(c, 0), r.returned(c)); }},
      {"dup2", [](R& r, C c) { r.duplicate(c, r.arg(c, 0), r.returned(c)); }},
      {"dup3", [](R& r, C c) { r.duplicate(c, r.arg(c, 0), r.returned(c)); }},
      {"fcntl",
       [](R& r, C c) {
         // The seven characters also match F_DUPFD_CLOEXEC; both commands return the new
         // descriptor.
         if (r.arg(c, 1).substr(0, 7) == "F_DUPFD") {
           r.duplicate(c, r.arg(c, 0), r.returned(c));
         }
       }},
      {"umask",
       [](R& r, C c) { r.processes_[c.pid].umask = static_cast<unsigned>(r.number(c, 0)) & 0777; }},
      {"chdir", [](R& r, C c) { r.change_directory(c, r.path(c, 0)); }},
      {"fchdir",
       [](R& r, C c) {
         const auto fd = fd_argument(r.arg(c, 0));
         r.change_directory(c, fd && !fd->deleted ? fd->path : std::nullopt);
       }},
      {"clone",
       [](R& r, C c) {
         // The flags are found by their label, not by position: "flags=CLONE_VM|CLONE_FILES" gives
         // "CLONE_VM|CLONE_FILES". The view points into the call's own arguments, which outlive
         // it. With no such argument the child is treated like a fork's.
         std::string_view flags;
         for (const std::string& argument : c.arguments) {
           if (argument.substr(0, 6) == "flags=") {
             flags = std::string_view(argument).substr(6);
           }
         }
         r.start_child(c, flags);
       }},
      {"clone3",
       [](R& r, C c) { r.start_child(c, struct_field(r.arg(c, 0), "flags").value_or("")); }},
      {"fork", [](R& r, C c) { r.start_child(c, ""); }},
      {"vfork", [](R& r, C c) { r.start_child(c, ""); }},
      {"symlink",
       [](R& r, C c) {
         r.refuse_inside(c, r.place_of(c, "", r.path(c, 1)), "makes a symbolic link");
       }},
      {"symlinkat",
       [](R& r, C c) {
         r.refuse_inside(c, r.place_of(c, r.arg(c, 1), r.path(c, 2)), "makes a symbolic link");
       }},
      {"mknod",
       [](R& r, C c) {
         r.refuse_inside(c, r.place_of(c, "", r.path(c, 0)), "makes a special file");
       }},
      {"mknodat",
       [](R& r, C c) {
         r.refuse_inside(c, r.place_of(c, r.arg(c, 0), r.path(c, 1)), "makes a special file");
       }},
      {"copy_file_range",
       [](R& r, C c) { r.copy_range(c, r.arg(c, 0), r.arg(c, 1), r.arg(c, 2), r.arg(c, 3)); }},
      {"splice", [](R& r, C c) { r.refuse_writes_to(c, r.arg(c, 2)); }},
      {"sendfile",
       [](R& r, C c) { r.copy_range(c, r.arg(c, 1), r.arg(c, 2), r.arg(c, 0), "NULL"); }},
      {"mmap", [](R& r, C c) { r.refuse_shared_mapping(c); }},
      {"io_uring_setup",
       [](R& r, C c) { r.refuse(c, "io_uring's operations never show in a trace"); }},
  };
  return table;
}

void TraceFollower::duplicate(const TraceCall& call, std::string_view from, long to) {
  FdTable& table = *processes_[call.pid].fds;
  std::shared_ptr<OpenFile> open = open_file_of(call, from, false);
  // The command's own output is no file of the home, but its entry is copied all the same, so that
  // after `2>&1` writes to the copy still count as output.
  if (!open && standard_stream(call, from) != 0) {
    open = table.at(fd_argument(from)->number);
  }
  if (open) {
    // Both numbers now share one OpenFile: a read through one moves the position of the other.
    table[to] = open;
  } else {
    // dup2 may have replaced a home file at this number; a leftover entry would send later writes
    // to that file.
    table.erase(to);
  }
}

void TraceFollower::close_range(const TraceCall& call) {
  // This flag only marks the descriptors to be closed at exec; they stay open for now.
  if (has_flag(arg(call, 2), "CLOSE_RANGE_CLOEXEC")) {
    return;
  }
  const long first = static_cast<long>(number(call, 0));
  const long last = static_cast<long>(number_argument(arg(call, 1)).value_or(LONG_MAX));  // "~0U"
  FdTable& table = *processes_[call.pid].fds;
  // Both ends are included: for 3 to 5 with 3, 4 and 6 open, 3 and 4 go and 6 stays.
  table.erase(table.lower_bound(first), table.upper_bound(last));
}

void TraceFollower::change_directory(const TraceCall& call, std::optional<std::string> path) {
  std::optional<std::string>& directory = processes_[call.pid].working_directory;
  // A relative path hangs on the current directory: from "/home/a", "b" gives "/home/a/b". If that
  // directory is unknown the new one is too, until a chdir to an absolute path.
  if (path && path->front() != '/') {
    path = directory ? std::optional<std::string>(*directory + "/" + *path) : std::nullopt;
  }
  directory = path;
}

// The call's return value in the parent is the child's pid. CLONE_FILES means both use one
// descriptor table, so a close in either counts for both.
void TraceFollower::start_child(const TraceCall& call, std::string_view flags) {
  processes_.start_child(call.pid, returned(call), has_flag(flags, "CLONE_FILES"));
}

void TraceFollower::refuse_inside(const TraceCall& call, const Place& place,
                                  const std::string& why) {
  if (place.inside) {
    refuse(call, why + ", which the model does not hold");
  }
}

void TraceFollower::refuse_writes_to(const TraceCall& call, std::string_view fd) {
  if (open_file_of(call, fd, false)) {
    refuse(call, "writes a file in a way the model does not follow");
  }
}

void TraceFollower::refuse_shared_mapping(const TraceCall& call) {
  // Stores through a writable shared mapping reach the file with no further call to trace; a
  // private mapping never changes the file.
  if (has_flag(arg(call, 2), "PROT_WRITE") && has_flag(arg(call, 3), "MAP_SHARED")) {
    refuse_writes_to(call, arg(call, 4));
  }
}

}  // namespace faults
