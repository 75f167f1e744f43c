#include "perch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "failpoint.h"
#include "files.h"
#include "mailbox.h"
#include "perch_id.h"
#include "session_id.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

// Prefix of a retired perch's hidden name; no perch id starts with a dot.
constexpr std::string_view kRetiredPrefix = ".stopped-";

// Bounds the retries of a setup that keeps losing its directory to stops.
constexpr int kSetupAttempts = 100;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A perch directory that cannot be renamed away (overlayfs's lower layer) is
// retired where it stands: the sticky bit on the directory itself marks it,
// so no gap opens between the mark and the directory's removal in which a
// setup could publish into it.
bool is_retired_in_place(const struct stat& st) {
  return (st.st_mode & S_ISVTX) != 0;
}

// Removes what a stop retired in place: the contents through `dir_fd`, then
// the name, only while it still names that directory and only when empty, so
// a perch set up anew under the name is never touched.
void remove_retired_in_place(int veskery_fd, const std::string& name, int dir_fd,
                             const std::filesystem::path& path) {
  for (const std::string& entry : directory_entries(dir_fd, path)) {
    remove_tree_at(dir_fd, entry, path / entry);
  }
  struct stat mine;
  if (::fstat(dir_fd, &mine) != 0) {
    throw_errno("inspect", path, errno);
  }
  std::optional<struct stat> named = stat_at(veskery_fd, name, path);
  if (named && same_file(mine, *named) && ::unlinkat(veskery_fd, name.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT && errno != ENOTEMPTY) {
    throw_errno("remove", path, errno);
  }
}

}  // namespace

Perch::Perch(const std::filesystem::path& root, std::string id)
    : id_(std::move(id)), root_(root), dir_(veskery_dir(root) / id_) {}

bool Perch::is_set_up() const {
  std::optional<PerchDir> dir = PerchDir::open(*this);
  return dir && dir->is_set_up();
}

void throw_no_perch(const Perch& perch) {
  throw UserError("NO_PERCH:" + perch.id() + " (no perch " + quoted_for_display(perch.id()) +
                  " is set up; create it with: vesk setup " + perch.id() + ")");
}

PerchDir::PerchDir(Perch perch, Fd veskery, Fd dir)
    : perch_(std::move(perch)), veskery_(std::move(veskery)), dir_(std::move(dir)) {}

std::optional<PerchDir> PerchDir::open(const Perch& perch) {
  StateDirectories state = open_state_directories(perch.root(), /*create=*/false);
  if (!state.veskery_fd.valid()) {
    return std::nullopt;
  }
  Fd dir = open_directory_at(state.veskery_fd.get(), perch.id(), perch.dir());
  if (!dir.valid()) {
    return std::nullopt;
  }
  require_private_directory(dir.get(), perch.dir());
  return PerchDir(perch, std::move(state.veskery_fd), std::move(dir));
}

PerchDir PerchDir::create(const Perch& perch) {
  StateDirectories state = open_state_directories(perch.root(), /*create=*/true);
  for (int attempt = 0;; ++attempt) {
    Fd dir = make_directory_at(state.veskery_fd.get(), perch.id(), perch.dir());
    if (!dir.valid()) {
      throw_errno("create directory", perch.dir(), ENOENT);
    }
    require_private_directory(dir.get(), perch.dir());
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) {
      throw_errno("inspect", perch.dir(), errno);
    }
    if (!is_retired_in_place(st) || attempt == kSetupAttempts) {
      // One still retired after every attempt is refused by is_current().
      return PerchDir(perch, std::move(state.veskery_fd), std::move(dir));
    }
    // Left by a stop that was cut short: finished here, then made anew.
    remove_retired_in_place(state.veskery_fd.get(), perch.id(), dir.get(), perch.dir());
  }
}

bool PerchDir::is_current() const {
  struct stat mine;
  if (::fstat(dir_.get(), &mine) != 0) {
    throw_errno("inspect", perch_.dir(), errno);
  }
  if (is_retired_in_place(mine)) {
    return false;
  }
  std::optional<struct stat> named = stat_at(veskery_.get(), perch_.id(), perch_.dir());
  return named && same_file(mine, *named);
}

bool PerchDir::is_set_up() const {
  return is_regular_file_at(dir_.get(), "ready", perch_.ready_file()) && is_current();
}

Fd PerchDir::subdirectory(const std::string& name, bool create) const {
  std::filesystem::path path = perch_.dir() / name;
  Fd fd = create ? make_directory_at(dir_.get(), name, path)
                 : open_directory_at(dir_.get(), name, path);
  if (!fd.valid() && (create || !is_current())) {
    throw_no_perch(perch_);
  }
  if (fd.valid()) {
    // Whoever may write here can forge or drop messages, as in the perch itself.
    require_private_directory(fd.get(), path);
  }
  return fd;
}

Fd PerchDir::existing_subdirectory(const std::string& name) const {
  std::filesystem::path path = perch_.dir() / name;
  Fd fd = open_directory_at(dir_.get(), name, path);
  if (fd.valid()) {
    require_private_directory(fd.get(), path);
  }
  return fd;
}

Fd PerchDir::open_lock_file(const std::string& name) const {
  return open_file_at(dir_.get(), name, O_RDWR | O_CREAT, perch_.dir() / name);
}

Fd PerchDir::lock_file(const std::string& name) const {
  Fd fd = open_lock_file(name);
  if (!fd.valid()) {
    throw_no_perch(perch_);  // the directory was removed: stopped meanwhile
  }
  return fd;
}

PerchDir open_set_up_perch(const Perch& perch) {
  std::optional<PerchDir> dir = PerchDir::open(perch);
  if (!dir || !dir->is_set_up()) {
    throw_no_perch(perch);
  }
  return std::move(*dir);
}

PerchRecord read_record(const PerchDir& dir) {
  std::filesystem::path path = dir.perch().info_file();
  try {
    return parse_perch_record(read_regular_file_at(dir.fd(), "info.json", path));
  } catch (const std::system_error&) {
    throw;  // an I/O error, which names the path, and must stay one to callers
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path.string() + ": " + error.what());
  }
}

namespace {

// Whether the record was published (false: a retirement took the directory
// away first, and the caller starts again), and why the last syncs failed
// when only they did.
struct Publication {
  bool published = false;
  std::string unsynced;
};

// Writes the record and then `ready` under a shared hold of mailbox.lock, in
// the directory that veskery/<id> names at that moment.
Publication publish_record(const PerchDir& dir, const PerchRecord& record) {
  const Perch& perch = dir.perch();
  Fd inbox = dir.subdirectory("inbox", /*create=*/true);
  Fd lock = dir.lock_file("mailbox.lock");
  lock_fd(lock.get(), LOCK_SH, perch.mailbox_lock_file());
  if (!dir.is_current()) {
    return {};
  }
  // The perch directory is synced once more below, which makes the record's
  // name durable too; until then a failed sync is no reason to stop.
  static_cast<void>(
      replace_file_atomically_at(dir.fd(), "info.json", to_json_text(record), perch.info_file()));
  // Everything a poll needs exists from here on, so a poll can drain a perch
  // on a file system that has run out of inodes or space since.
  dir.subdirectory("claim", /*create=*/true);
  dir.subdirectory("senders", /*create=*/true);
  dir.subdirectory("damaged", /*create=*/true);
  dir.lock_file("poll.lock");
  Fd ready = open_file_at(dir.fd(), "ready", O_WRONLY | O_CREAT, perch.ready_file());
  if (!ready.valid()) {
    return {};
  }
  // Set up from here on: a failed sync must not report the setup undone.
  try {
    fsync_fd(ready.get(), perch.ready_file());
    fsync_fd(dir.fd(), perch.dir());
  } catch (const std::system_error& error) {
    return {true, error.what()};
  }
  return {true, ""};
}

std::string set_up_with(const Perch& perch,
                        const std::function<PerchRecord(const PerchDir&)>& record) {
  for (int attempt = 0; attempt < kSetupAttempts; ++attempt) {
    PerchDir dir = PerchDir::create(perch);
    try {
      if (Publication publication = publish_record(dir, record(dir)); publication.published) {
        return publication.unsynced;
      }
    } catch (const UserError&) {
      if (dir.is_current()) {
        throw;
      }
      // NO_PERCH from a directory stopped under our feet: start again.
    }
  }
  throw UserError("cannot set up " + perch.id() + ": it keeps being stopped meanwhile");
}

}  // namespace

std::string create_perch(const Perch& perch, const PerchRecord& record) {
  return set_up_with(perch, [&](const PerchDir&) { return record; });
}

std::string setup_perch(const Perch& perch, long long pid) {
  // Made first: a session id that cannot be stored must refuse the setup
  // before anything is created.
  const PerchRecord fresh = new_perch_record(perch.id(), pid);
  return set_up_with(perch, [&](const PerchDir& dir) {
    PerchRecord record = fresh;
    if (exists_at(dir.fd(), "info.json", perch.info_file())) {
      try {
        PerchRecord old = read_record(dir);
        record.state = old.state;
        record.extra = old.extra;
      } catch (const std::exception&) {
        // A damaged record is replaced by a fresh one.
      }
    }
    return record;
  });
}

std::string ensure_perch(const Perch& perch, long long pid) {
  return perch.is_set_up() ? std::string() : setup_perch(perch, pid);
}

std::string rewrite_record(const Perch& perch,
                           const std::function<PerchRecord(const PerchDir&)>& make_record) {
  PerchDir dir = open_set_up_perch(perch);
  Fd lock = dir.lock_file("mailbox.lock");
  lock_fd(lock.get(), LOCK_SH, perch.mailbox_lock_file());
  if (!dir.is_set_up()) {
    throw_no_perch(perch);
  }
  return replace_file_atomically_at(dir.fd(), "info.json", to_json_text(make_record(dir)),
                                    perch.info_file());
}

PerchRecord new_perch_record(const std::string& id, long long pid) {
  PerchRecord record;
  record.vesk_id = id;
  record.pid = pid;
  record.started = utc_timestamp(std::chrono::system_clock::now());
  record.session_id = session_id_from_environment();
  return record;
}

namespace {

// Marks the perch directory retired where it stands, for a directory that
// cannot be renamed; the mark is synced before the stop reports anything.
// Returns the perch's own name, which the caller removes in place.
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
    if (name.compare(0, kRetiredPrefix.size(), kRetiredPrefix) != 0) {
      continue;
    }
    try {
      remove_tree_at(state.veskery_fd.get(), name, veskery_dir(root) / name);
      ++removed;
    } catch (const std::system_error&) {
      // Still being removed by its stop, or not removable: left for next time.
    }
  }
  return removed;
}

std::vector<std::string> perch_ids(const std::filesystem::path& root) {
  std::vector<std::string> ids;
  StateDirectories state = open_state_directories(root, /*create=*/false);
  if (!state.veskery_fd.valid()) {
    return ids;
  }
  for (std::string& name : directory_entries(state.veskery_fd.get(), veskery_dir(root))) {
    if (!is_valid_perch_id(name)) {
      continue;
    }
    struct stat st;
    if (::fstatat(state.veskery_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        continue;  // stopped since it was listed
      }
      // A perch left out for an I/O error would pass for one that is not there.
      throw_errno("inspect", veskery_dir(root) / name, errno);
    }
    if (S_ISDIR(st.st_mode) && !is_retired_in_place(st)) {
      ids.push_back(std::move(name));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vesk
