/*
 * Decides, from a perch's info.json and the caller's own process and session, whether cleanup must
 * keep a perch and whether taking one over would conflict with its holder. For cleanup,
 * snapshot_record captures the record, belongs_to matches its session id, and reason_to_keep takes
 * a second snapshot to compare with the first. For takeover, current_record turns a damaged record
 * into an empty optional, which takeover_conflict and rebooted_record both accept.
 */
#include "session_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "files.h"
#include "session_id.h"
#include "session_process.h"

namespace vesk {

namespace {

// Two absent snapshots count as different, so reason_to_keep keeps a perch that had no record at
// either look.
bool same_record(const std::optional<RecordSnapshot>& a, const std::optional<RecordSnapshot>& b) {
  return a && b && a->device == b->device && a->inode == b->inode && a->bytes == b->bytes;
}

std::string holder_of(const PerchRecord& record) {
  std::string pid = "pid " + std::to_string(record.pid);
  return record.session_id.empty() ? "a session without VESK_SESSION_ID (" + pid + ")"
                                   : "session " + record.session_id + " (" + pid + ")";
}

std::string plural(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

std::optional<RecordSnapshot> snapshot_record(const PerchDir& dir) {
  const std::filesystem::path path = dir.perch().info_file();
  RecordSnapshot snapshot;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, which the S_ISREG test then
  // turns away; O_NOFOLLOW makes a link fail with ELOOP.
  snapshot.file =
      Fd(::openat(dir.fd(), "info.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!snapshot.file.valid()) {
    if (errno == ENOENT || errno == ELOOP) {
      return std::nullopt;
    }
    throw_errno("open", path, errno);
  }
  struct stat st;
  if (::fstat(snapshot.file.get(), &st) != 0) {
    throw_errno("inspect", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  snapshot.device = st.st_dev;
  snapshot.inode = st.st_ino;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(snapshot.file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw_errno("read", path, errno);
    }
    if (got == 0) {
      return snapshot;
    }
    snapshot.bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

bool belongs_to(const std::optional<RecordSnapshot>& record, const std::string& session) {
  if (session.empty() || !record) {
    return false;
  }
  try {
    return parse_perch_record(record->bytes).session_id == session;
  } catch (const std::exception&) {
    return false;  // a perch we cannot identify is not ours to remove
  }
}

std::optional<std::string> reason_to_keep(const PerchDir& locked, std::size_t pending,
                                          const std::optional<RecordSnapshot>& chosen_on) {
  // Comes before the pending count, since a replaced record may name another session, to which the
  // advice to run vesk stop should not apply.
  if (!same_record(snapshot_record(locked), chosen_on)) {
    return "it was set up again meanwhile";
  }
  if (pending > 0) {
    const std::string& id = locked.perch().id();
    return plural(pending, "pending message") + "; read them with vesk poll " + id +
           " or discard them with vesk stop " + id;
  }
  return std::nullopt;
}

std::optional<PerchRecord> current_record(const PerchDir& dir, std::string& damage) {
  try {
    return read_record(dir);
  } catch (const std::exception& error) {
    damage = error.what();
    return std::nullopt;
  }
}

PerchRecord rebooted_record(const PerchDir& dir, const std::optional<PerchRecord>& old) {
  PerchRecord fresh = new_perch_record(dir.perch().id(), static_cast<long long>(::getppid()));
  if (old) {
    fresh.mode = old->mode;
    fresh.extra = old->extra;
    if (old->is_worker()) {
      fresh.state = old->state;
    }
    // The old id only fills a gap: a caller with its own id replaces it, one without leaves the
    // perch to its former session.
    if (fresh.session_id.empty()) {
      fresh.session_id = old->session_id;
    }
  }
  return fresh;
}

std::string takeover_conflict(const Perch& perch, const std::optional<PerchRecord>& old,
                              bool poll_waiting) {
  std::string holder = old ? holder_of(*old) : "a session whose record is damaged";
  // Tested before ownership, so a waiting poll is a conflict even when the caller's own session
  // holds the perch or the record is damaged.
  if (poll_waiting) {
    return "a poll is waiting on " + perch.id() + ", which " + holder + " holds";
  }
  if (!old || old->pid == static_cast<std::int64_t>(::getppid()) ||
      !recorded_process_is_running(old->pid, old->started)) {
    return {};
  }
  // Read last, so an invalid VESK_SESSION_ID throws only once the holder is found running and is
  // not the parent process. Two empty ids never match.
  std::string mine = session_id_from_environment();
  if (!mine.empty() && mine == old->session_id) {
    return {};
  }
  return perch.id() + " is held by " + holder + ", which is still running";
}

}  // namespace vesk
