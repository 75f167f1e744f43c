// What each call that changes the home does to the model.

#include "faults/trace_follower.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace faults {
namespace {

// Applies the file-changing calls to the versioned model of the home. The methods mostly share one
// shape: resolve the path or descriptor, pass over what lies outside the home, refuse what
// contradicts the model, then take a new version from edit() and change it in place. Writes and
// copies meet in write_data, allocate grows files through set_size, and rename_places hands on to
// exchange or move. Because refuse() does not return, the code after a check may rely on it. A
// write, resize or chmod that alters nothing makes no version.
std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string byte_count(std::size_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool opens_for_writing(std::string_view flags) {
  return has_flag(flags, "O_WRONLY") || has_flag(flags, "O_RDWR") || has_flag(flags, "O_TRUNC");
}

// "/proc/self/fd/N", "/proc/thread-self/fd/N", "/proc/PID/fd/N": whose
// descriptor, and which.
std::optional<std::pair<long, long>> proc_descriptor(const std::string& path, long self) {
  constexpr std::string_view prefix = "/proc/";
  if (path.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  // For "/proc/self/fd/7" the search finds position 10, so the owner is the 4 characters from 6,
  // "self", and the number starts at 14.
  const std::size_t fd_part = path.find("/fd/", prefix.size());
  if (fd_part == std::string::npos) {
    return std::nullopt;
  }
  const std::string owner = path.substr(prefix.size(), fd_part - prefix.size());
  const std::optional<long long> fd = number_argument(path.substr(fd_part + 4));
  const std::optional<long long> pid = number_argument(owner);
  if (!fd || (owner != "self" && owner != "thread-self" && !pid)) {
    return std::nullopt;
  }
  return std::make_pair(pid ? static_cast<long>(*pid) : self, static_cast<long>(*fd));
}

// An offset passed by pointer: "NULL", "[7]" or "[7] => [9]" (as it was on entry).
std::optional<long long> pointed_offset(std::string_view token) {
  if (token.substr(0, 1) != "[") {
    return std::nullopt;
  }
  return number_argument(token.substr(1, token.find(']') - 1));
}

}  // namespace

void TraceFollower::open_file(const TraceCall& call, std::string_view dirfd,
                              const std::string& path, std::string_view flags, unsigned mode) {
  const long fd = returned(call);
  TracedProcess& process = processes_[call.pid];
  const Place place = place_of(call, dirfd, path);
  if (!place.inside) {
    // The number may have stood for a home file before; without this, later writes to it would
    // land in that file.
    process.fds->erase(fd);
    return;
  }
  // A mode of 0666 under umask 022 gives 0644. It matters only where the call creates a file.
  const unsigned created_mode = mode & ~process.umask & 07777;
  std::optional<ObjectId> object = place.object;
  // Here the path names a directory, not the file. The new file gets no directory entry, so it
  // needs a label, and only a later link can give it a name.
  if (has_flag(flags, "O_TMPFILE") || has_flag(flags, "__O_TMPFILE")) {
    if (!object || !tree_.is_directory(*object)) {
      refuse(call, "an unnamed file in a directory the model does not hold");
    }
    object = tree_.add_file(created_mode, call_number_);
    labels_[*object] = "unnamed file in " + place.path;
  } else if (!object) {
    if (!has_flag(flags, "O_CREAT")) {
      // The open succeeded on a file the model lacks. Reading it changes nothing, but writes to it
      // could not be followed, so only opens that may write are refused.
      if (opens_for_writing(flags)) {
        refuse(call, "opens " + place.path + ", which the model does not hold");
      }
      process.fds->erase(fd);  // read only: harmless unless written through later
      return;
    }
    if (!place.parent) {
      refuse(call, "creates in a directory the model does not hold");
    }
    object = tree_.add_file(created_mode, call_number_);
    edit(*place.parent, "create " + place.name).entries[place.name] = *object;
  } else if (has_flag(flags, "O_CREAT") && has_flag(flags, "O_EXCL")) {
    // O_EXCL succeeds only if the name was free, so an object here means model and trace disagree.
    refuse(call, "creates " + place.path + " anew, which the model already holds");
  } else if (has_flag(flags, "O_TRUNC") && !tree_.is_directory(*object) &&
             !tree_.current(*object).content.empty()) {
    edit(*object, "truncated to 0 bytes").content.clear();
  }
  (*process.fds)[fd] =
      std::make_shared<OpenFile>(OpenFile{*object, 0, has_flag(flags, "O_APPEND")});
}

void TraceFollower::write_bytes(const TraceCall& call, std::string_view fd,
                                const StringArgument& bytes, std::optional<long long> offset) {
  const auto written = static_cast<std::size_t>(returned(call));
  // A write that returned 100 while the trace shows 32 bytes cannot be replayed. A short write is
  // fine: only the first `written` bytes are used.
  if (bytes.bytes.size() < written) {
    refuse(call, bytes.truncated ? "strace cut the bytes written short (raise -s)"
                                 : "more bytes written than given");
  }
  write_data(call, fd, bytes.bytes.substr(0, written), offset);
}

void TraceFollower::write_data(const TraceCall& call, std::string_view fd, const std::string& data,
                               std::optional<long long> offset) {
  if (const int stream = standard_stream(call, fd)) {
    (stream == 1 ? standard_output_ : standard_error_) += data;
    return;
  }
  const std::shared_ptr<OpenFile> open = open_file_of(call, fd, true);
  if (!open) {
    return;  // a pipe, a socket, a file elsewhere
  }
  if (tree_.is_directory(open->object)) {
    refuse(call, "writes to a directory");
  }
  const std::string& content = tree_.current(open->object).content;
  // An appending descriptor looks up the end at each write, since the file may have grown through
  // another one.
  const std::size_t at = offset         ? static_cast<std::size_t>(*offset)
                         : open->append ? content.size()
                                        : static_cast<std::size_t>(open->offset);
  if (!offset) {
    open->offset = at + data.size();
  }
  std::string next = content;
  // Writing 2 bytes at 5 into a 3-byte file gives 7 bytes, with zeros at 3 and 4. The work is done
  // on a copy because `content` refers to the version still in the tree.
  next.resize(std::max(next.size(), at + data.size()), '\0');
  next.replace(at, data.size(), data);
  if (next != content) {
    const std::string where = at == 0 ? "" : " at " + std::to_string(at);
    edit(open->object, byte_count(data.size()) + " written" + where).content = std::move(next);
  }
}

void TraceFollower::copy_range(const TraceCall& call, std::string_view in_fd,
                               std::string_view in_offset, std::string_view out_fd,
                               std::string_view out_offset) {
  const std::shared_ptr<OpenFile> in = open_file_of(call, in_fd, false);
  if (!in) {
    refuse_writes_to(call, out_fd);  // bytes from outside the home: unknown
    return;
  }
  const auto copied = static_cast<std::size_t>(returned(call));
  const std::optional<long long> from = pointed_offset(in_offset);
  // An offset passed by pointer is used instead of the descriptor's position, which then stays
  // put.
  const std::size_t at = from ? static_cast<std::size_t>(*from) : in->offset;
  if (!from) {
    in->offset += copied;
  }
  const std::string& content = tree_.current(in->object).content;
  // With offset 7 and 5 bytes copied the file must hold at least 12; fewer means the model does
  // not match the trace.
  if (tree_.is_directory(in->object) || at + copied > content.size()) {
    refuse(call, "copies more than the file it reads holds");
  }
  write_data(call, out_fd, content.substr(at, copied), pointed_offset(out_offset));
}

void TraceFollower::read_bytes(const TraceCall& call) {
  if (const auto open = open_file_of(call, arg(call, 0), false)) {
    open->offset += static_cast<std::uint64_t>(returned(call));
  }
}

void TraceFollower::set_size(const TraceCall& call, ObjectId object, long long size) {
  if (tree_.is_directory(object) || size < 0) {
    refuse(call, "sets the size of a directory");
  }
  const std::string& content = tree_.current(object).content;
  const auto wanted = static_cast<std::size_t>(size);
  if (wanted == content.size()) {
    return;
  }
  std::string next = content;
  next.resize(wanted, '\0');
  const char* how = wanted < content.size() ? "truncated to " : "extended to ";
  edit(object, how + byte_count(wanted)).content = std::move(next);
}

void TraceFollower::allocate(const TraceCall& call) {
  const std::shared_ptr<OpenFile> open = open_file_of(call, arg(call, 0), true);
  // FALLOC_FL_KEEP_SIZE reserves space without changing what a reader sees, so there is nothing to
  // model.
  if (!open || arg(call, 1) == "FALLOC_FL_KEEP_SIZE") {
    return;
  }
  if (arg(call, 1) != "0") {
    refuse(call, "punches or zeroes a range, which the model does not follow");
  }
  // Plain fallocate grows a file but never shrinks it: offset 100 and length 50 extend 120 bytes
  // to 150 and leave 200 alone.
  const long long end = number(call, 2) + number(call, 3);
  if (end > static_cast<long long>(tree_.current(open->object).content.size())) {
    set_size(call, open->object, end);
  }
}

void TraceFollower::rename_places(const TraceCall& call, const Place& from, const Place& to,
                                  std::string_view flags) {
  if (!from.inside && !to.inside) {
    return;
  }
  if (!from.inside) {
    refuse(call, "moves into the home what lies outside it");
  }
  if (!from.object || !from.parent) {
    refuse(call, from.object ? "moves the home itself" : "moves what the model does not hold");
  }
  if (has_flag(flags, "RENAME_WHITEOUT")) {
    refuse(call, "leaves a whiteout, which the model does not hold");
  }
  if (!to.inside) {
    // The object may stay open or linked after it leaves, so a label is kept to describe later
    // changes to it.
    labels_[*from.object] = from.path + " (moved out)";
    edit(*from.parent, "rename " + from.name + " out of the home").entries.erase(from.name);
    return;
  }
  if (!to.parent) {
    refuse(call, "moves into a directory the model does not hold");
  }
  if (has_flag(flags, "RENAME_EXCHANGE")) {
    exchange(call, from, to);
  } else if (to.object != from.object) {  // two names of one file: nothing happens
    move(from, to);
  }
}

void TraceFollower::exchange(const TraceCall& call, const Place& from, const Place& to) {
  if (!to.object) {
    refuse(call, "exchanges with a name the model does not hold");
  }
  // One version holds both halves of the swap; two edits would leave a version in which both names
  // lead to the same object.
  if (*from.parent == *to.parent) {
    ObjectVersion& directory = edit(*from.parent, "exchange " + from.name + " <-> " + to.name);
    std::swap(directory.entries[from.name], directory.entries[to.name]);
    return;
  }
  edit(*from.parent, "exchange " + from.name + " <-> " + to.path).entries[from.name] = *to.object;
  edit(*to.parent, "exchange " + to.name + " <-> " + from.path).entries[to.name] = *from.object;
}

void TraceFollower::move(const Place& from, const Place& to) {
  // Both steps go into one version, since a rename is atomic; as two edits they would leave a
  // version in which the moved object has neither name.
  if (*from.parent == *to.parent) {
    ObjectVersion& directory = edit(*from.parent, "rename " + from.name + " -> " + to.name);
    directory.entries.erase(from.name);
    directory.entries[to.name] = *from.object;
    return;
  }
  edit(*from.parent, "rename " + from.name + " out to " + to.path).entries.erase(from.name);
  edit(*to.parent, "rename " + from.path + " in as " + to.name).entries[to.name] = *from.object;
}

void TraceFollower::link_object(const TraceCall& call, std::string_view from_dirfd,
                                const std::string& from_path, std::string_view to_dirfd,
                                const std::string& to_path, std::string_view flags) {
  const Place to = place_of(call, to_dirfd, to_path);
  std::optional<ObjectId> source;
  // The descriptor itself is the source, one way to name an O_TMPFILE file. The lookup is strict
  // only if the new name is in the home.
  if (from_path.empty() && has_flag(flags, "AT_EMPTY_PATH")) {
    if (const auto open = open_file_of(call, from_dirfd, to.inside)) {
      source = open->object;
    }
  } else if (const auto descriptor = proc_descriptor(from_path, call.pid)) {
    const FdTable& table = *processes_[descriptor->first].fds;
    if (const auto found = table.find(descriptor->second); found != table.end()) {
      source = found->second->object;
    }
  } else {
    source = object_at(call, from_dirfd, from_path);
  }
  if (!to.inside) {
    return;
  }
  if (!source) {
    refuse(call, "links into the home what lies outside it");
  }
  // link never replaces an existing name, so a taken one means the model is out of step.
  if (to.object || !to.parent) {
    refuse(call, to.object ? "links over a name the model already holds"
                           : "links into a directory the model does not hold");
  }
  // Adds another name for the same object, so content and mode are shared by both.
  edit(*to.parent, "link " + to.name).entries[to.name] = *source;
}

void TraceFollower::remove_name(const TraceCall& call, const Place& place, bool directory) {
  if (!place.inside) {
    return;
  }
  if (!place.object || !place.parent) {
    refuse(call, place.parent ? "removes what the model does not hold" : "removes the home itself");
  }
  // Only the entry goes. A process that still has the file open can go on writing to it, and the
  // label tells what it was.
  labels_[*place.object] = place.path + " (removed)";
  edit(*place.parent, (directory ? "rmdir " : "unlink ") + place.name).entries.erase(place.name);
}

void TraceFollower::make_directory(const TraceCall& call, const Place& place, unsigned mode) {
  if (!place.inside) {
    return;
  }
  if (place.object || !place.parent) {
    refuse(call, place.object ? "makes a directory the model already holds"
                              : "makes a directory in one the model does not hold");
  }
  // 0777 under umask 027 gives 0750. The directory is added first, as its entry needs the id.
  const ObjectId made =
      tree_.add_directory(mode & ~processes_[call.pid].umask & 07777, call_number_);
  edit(*place.parent, "mkdir " + place.name).entries[place.name] = made;
}

void TraceFollower::change_mode(std::optional<ObjectId> object, unsigned mode) {
  mode &= 07777;
  if (object && tree_.current(*object).mode != mode) {
    edit(*object, "chmod " + octal(mode)).mode = mode;
  }
}

void TraceFollower::sync(const TraceCall& call, bool everything) {
  // fsync and fdatasync act on one file, so their lookup is strict; syncfs uses the descriptor
  // only to tell that the home is meant, and then syncs all of it.
  const std::shared_ptr<OpenFile> open = open_file_of(call, arg(call, 0), !everything);
  if (open && everything) {
    tree_.sync_all(call_number_);
  } else if (open) {
    // Only this object is passed on, not the directory whose entry names it.
    tree_.sync(open->object, call_number_);
  }
}

}  // namespace faults
