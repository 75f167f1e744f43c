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
#include "lock_table.h"
#include "perch_id.h"
#include "session_id.h"
#include "state_root.h"
#include "text.h"
#include "user_error.h"

namespace vesk {

namespace {

// Bounds the retries of a setup that keeps losing its directory to stops.
constexpr int kSetupAttempts = 100;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool is_retired_in_place(const struct stat& st) {
  return (st.st_mode & S_ISVTX) != 0;
}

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

Fd PerchDir::lock_out_polls() const {
  Fd lock = open_lock_file("poll.lock");
  if (!lock.valid()) {
    return Fd();  // stopped meanwhile
  }
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fd();
    }
    if (errno != EINTR) {
      throw_errno("lock", perch_.poll_lock_file(), errno);
    }
  }
  return lock;
}

std::optional<bool> PerchDir::poll_is_waiting() const {
  Fd lock(::openat(dir_.get(), "poll.lock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock.valid()) {
    return false;  // no poll ever made it, so none holds it
  }
  return flock_held_on(lock.get());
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

std::string setup_perch(const Perch& perch, long long pid, const ReplaceCheck& check) {
  // Made first: a session id that cannot be stored must refuse the setup
  // before anything is created.
  const PerchRecord fresh = new_perch_record(perch.id(), pid);
  return set_up_with(perch, [&](const PerchDir& dir) {
    PerchRecord record = fresh;
    std::optional<PerchRecord> old;
    if (exists_at(dir.fd(), "info.json", perch.info_file())) {
      try {
        old = read_record(dir);
        record.state = old->state;
        record.extra = old->extra;
      } catch (const std::exception&) {
        // A damaged record is replaced by a fresh one.
      }
    }
    if (check && is_regular_file_at(dir.fd(), "ready", perch.ready_file())) {
      check(old);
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
