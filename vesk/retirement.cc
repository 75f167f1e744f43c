#include "retirement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "failpoint.h"
#include "files.h"
#include "mailbox.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

// Prefix of a retired perch's hidden name; no perch id starts with a dot.
constexpr std::string_view kRetiredPrefix = ".stopped-";

// Marks the perch directory retired where it stands, for a directory that
// cannot be renamed; the mark is synced before the stop reports anything.
// Returns the perch's own name, which the caller removes in place.
// Removes veskery/`name` when a stop retired it in place and was cut short.
bool remove_if_retired_in_place(int veskery_fd, const std::string& name,
                                const std::filesystem::path& veskery) {
  Fd dir = Fd(::openat(veskery_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !is_retired_in_place(st)) {
    return false;
  }
  remove_retired_in_place(veskery_fd, name, dir.get(), veskery / name);
  return true;
}

std::optional<std::string> retire_in_place(const PerchDir& dir, Retirement& result) {
  const Perch& perch = dir.perch();
  struct stat st;
  if (::fstat(dir.fd(), &st) != 0) {
    throw_errno("inspect", perch.dir(), errno);
  }
  if (::fchmod(dir.fd(), (st.st_mode & 07777) | S_ISVTX) != 0) {
    throw UserError("cannot stop " + perch.id() + ": cannot mark " + perch.dir().string() +
                    " as stopped: " + std::generic_category().message(errno) +
                    "; the perch and its messages are as they were");
  }
  result.outcome = Retirement::Retired;
  if (::unlinkat(dir.fd(), "ready", 0) != 0 && errno != ENOENT) {
    result.reason = "cannot remove " + perch.ready_file().string();
  }
  if (::fsync(dir.fd()) != 0) {
    result.unsynced =
        "cannot sync " + perch.dir().string() + ": " + std::generic_category().message(errno);
  }
  failpoint("retire-in-place-marked");
  return perch.id();
}

// Renames veskery/<id> to a hidden name and withdraws `ready` there, under
// mailbox.lock. Returns the hidden name, or nothing when `keep` objected.
std::optional<std::string> take_out_of_service(const PerchDir& dir, const KeepCheck& keep,
                                               Retirement& result) {
  const Perch& perch = dir.perch();
  Fd lock = dir.lock_file("mailbox.lock");
  lock_fd(lock.get(), LOCK_EX, perch.mailbox_lock_file());
  if (!dir.is_current()) {
    return std::nullopt;  // another stop got there first
  }
  result.pending = count_pending(dir);
  if (keep) {
    if (std::optional<std::string> reason = keep(dir, result.pending)) {
      result.outcome = Retirement::Kept;
      result.reason = *reason;
      return std::nullopt;
    }
  }
  failpoint("retire-before-rename");
  std::string hidden = std::string(kRetiredPrefix) + perch.id() + "-" + random_suffix();
  if (failpoint_fails("retire-rename") ||
      ::renameat(dir.veskery_fd(), perch.id().c_str(), dir.veskery_fd(), hidden.c_str()) != 0) {
    int error = failpoint_fails("retire-rename") ? EACCES : errno;
    if (error == EXDEV) {
      return retire_in_place(dir, result);
    }
    throw UserError("cannot stop " + perch.id() + ": cannot rename " + perch.dir().string() + ": " +
                    std::generic_category().message(error) +
                    "; the perch and its messages are as they were");
  }
  result.outcome = Retirement::Retired;
  // Deliveries and setups waiting for the lock look for `ready` in the
  // directory they opened; it must be gone before they get the lock.
  if (::unlinkat(dir.fd(), "ready", 0) != 0 && errno != ENOENT) {
    result.reason = "cannot remove " + perch.ready_file().string();
  }
  if (::fsync(dir.veskery_fd()) != 0) {
    // The rename stands, but a power cut could still bring the perch back.
    result.unsynced = "cannot sync " + veskery_dir(perch.root()).string() + ": " +
                      std::generic_category().message(errno);
  }
  return hidden;
}

}  // namespace

Retirement retire_perch(const Perch& perch, const KeepCheck& keep) {
  Retirement result;
  StateDirectories state = open_state_directories(perch.root(), /*create=*/false);
  if (!state.veskery_fd.valid()) {
    return result;
  }
  std::optional<struct stat> entry = stat_at(state.veskery_fd.get(), perch.id(), perch.dir());
  if (!entry) {
    return result;
  }
  if (!S_ISDIR(entry->st_mode)) {
    // Never follow a link out of veskery/: only the entry itself goes.
    if (::unlinkat(state.veskery_fd.get(), perch.id().c_str(), 0) != 0 && errno != ENOENT) {
      throw_errno("remove", perch.dir(), errno);
    }
    result.outcome = Retirement::Retired;
    return result;
  }
  std::optional<PerchDir> dir = PerchDir::open(perch);
  if (!dir) {
    return result;
  }
  if (struct stat st; ::fstat(dir->fd(), &st) == 0 && is_retired_in_place(st)) {
    // Stopped already by a stop cut short: only its removal is left.
    remove_retired_in_place(dir->veskery_fd(), perch.id(), dir->fd(), perch.dir());
    return result;
  }
  std::optional<std::string> hidden = take_out_of_service(*dir, keep, result);
  if (!hidden) {
    return result;
  }
  const bool in_place = *hidden == perch.id();
  std::filesystem::path hidden_path = veskery_dir(perch.root()) / *hidden;
  // A delivery that opened the directory before the rename may still add a
  // temp file while the tree goes; a few passes win that race.
  for (int attempt = 0;; ++attempt) {
    try {
      if (in_place) {
        remove_retired_in_place(dir->veskery_fd(), perch.id(), dir->fd(), perch.dir());
      } else {
        remove_tree_at(dir->veskery_fd(), *hidden, hidden_path);
      }
      break;
    } catch (const std::system_error& error) {
      if (attempt == 4) {
        result.reason = std::string(error.what()) +
                        (in_place ? " (the next setup or stop of " + perch.id() + " removes it)"
                                  : std::string(" (cleanup-session removes it later)"));
        break;
      }
    }
  }
  return result;
}

std::size_t remove_retired_leftovers(const std::filesystem::path& root) {
  StateDirectories state = open_state_directories(root, /*create=*/false);
  if (!state.veskery_fd.valid()) {
    return 0;
  }
  std::size_t removed = 0;
  for (const std::string& name : directory_entries(state.veskery_fd.get(), veskery_dir(root))) {
    try {
      if (name.compare(0, kRetiredPrefix.size(), kRetiredPrefix) == 0) {
        remove_tree_at(state.veskery_fd.get(), name, veskery_dir(root) / name);
        ++removed;
      } else if (remove_if_retired_in_place(state.veskery_fd.get(), name, veskery_dir(root))) {
        ++removed;
      }
    } catch (const std::system_error&) {
      // Still being removed by its stop, or not removable: left for next time.
    }
  }
  return removed;
}

}  // namespace vesk
