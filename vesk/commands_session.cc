// session-resume, cleanup-session and reboot: a session taking its perches
// back after a restart, or clearing up after itself when it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "commands.h"
#include "files.h"
#include "identity.h"
#include "live_agents.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_record.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

std::string plural(std::size_t count, const std::string& noun, const std::string& nouns) {
  return std::to_string(count) + " " + (count == 1 ? noun : nouns);
}

std::string plural(std::size_t count, const std::string& noun) {
  return plural(count, noun, noun + "s");
}

std::string session_from_environment() {
  const char* session = std::getenv("VESK_SESSION_ID");
  return session != nullptr ? session : "";
}

// A recorded pid that is dead does not stop a perch from being named: its
// inbox outlives the session, and reboot hands it to the new one.
int run_session_resume() {
  std::filesystem::path root = state_root();
  std::string lines;
  for (const std::string& id : perch_ids(root)) {
    Perch perch(root, id);
    if (!perch.is_set_up()) {
      continue;
    }
    PerchRecord record;
    try {
      record = read_perch_record(perch.info_file());
    } catch (const std::exception& error) {
      print_status("vesk session-resume: skipped " + id + ": " + error.what());
      continue;
    }
    if (record.is_worker()) {
      continue;  // its helper is gone with the old session
    }
    lines += id + "\tvesk reboot " + id + " && vesk poll " + id + "\n";
  }
  if (lines.empty()) {
    print_status("No perches to resume.");
    return kExitOk;
  }
  write_all(STDOUT_FILENO, lines, "standard output");
  return kExitOk;
}

// The perch's poll.lock when no poll holds it; an empty Fd when one does or
// the perch went away. Holding it keeps a new poll from starting meanwhile.
Fd lock_out_polls(const Perch& perch) {
  Fd lock(::open(perch.poll_lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    if (errno == ENOENT) {
      return Fd();
    }
    throw_errno("open", perch.poll_lock_file(), errno);
  }
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fd();
    }
    if (errno != EINTR) {
      throw_errno("lock", perch.poll_lock_file(), errno);
    }
  }
  return lock;
}

// Withdraws `ready` only while the inbox is empty, under mailbox.lock: a
// delivery that comes later finds the perch stopped and tells its sender,
// instead of landing in a directory about to be removed. Returns the number
// of pending messages, 0 once withdrawn.
std::size_t withdraw_if_empty(const Perch& perch) {
  Fd lock(::open(perch.mailbox_lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    throw_errno("open", perch.mailbox_lock_file(), errno);
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw_errno("lock", perch.mailbox_lock_file(), errno);
    }
  }
  std::size_t pending = count_pending(perch);
  if (pending == 0 && ::unlink(perch.ready_file().c_str()) != 0 && errno != ENOENT) {
    throw_errno("remove", perch.ready_file(), errno);
  }
  return pending;
}

struct CleanupTally {
  std::size_t removed = 0;
  std::size_t kept = 0;
  std::size_t stale_files = 0;
  std::vector<std::string> removed_ids;
};

bool belongs_to(const Perch& perch, const std::string& session) {
  if (session.empty()) {
    return false;
  }
  try {
    return read_perch_record(perch.info_file()).session_id == session;
  } catch (const std::exception&) {
    return false;  // a perch we cannot identify is not ours to remove
  }
}

void clean_perch(const Perch& perch, const std::string& session, CleanupTally& tally) {
  bool ours = belongs_to(perch, session);
  Fd poll_lock = lock_out_polls(perch);
  if (!poll_lock.valid()) {
    if (ours) {
      print_status("KEPT:" + perch.id() + " (a poll is waiting on it)");
      ++tally.kept;
    }
    return;
  }
  // Left by polls and deliveries that died; safe for any perch, since a live
  // poll or writer would hold its lock.
  if (std::size_t restored = restore_claimed(perch)) {
    print_status("RESTORED:" + perch.id() + " (" + plural(restored, "claimed message") +
                 " back in the inbox)");
    tally.stale_files += restored;
  }
  if (std::size_t temps = remove_orphaned_temp_files(perch)) {
    print_status("Removed " + plural(temps, "stale temp file") + " of " + perch.id());
    tally.stale_files += temps;
  }
  if (!ours) {
    return;
  }
  if (std::size_t pending = withdraw_if_empty(perch)) {
    print_status("KEPT:" + perch.id() + " (" + plural(pending, "pending message") +
                 "; read them with vesk poll " + perch.id() + " or discard them with vesk stop " +
                 perch.id() + ")");
    ++tally.kept;
    return;
  }
  remove_perch(perch);
  print_status("REMOVED:" + perch.id());
  ++tally.removed;
  tally.removed_ids.push_back(perch.id());
}

// A removed perch cannot stay live. The list belongs to the host as well, so
// trouble with it is reported without failing the clean-up.
void take_off_live_list(const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return;
  }
  try {
    std::filesystem::path file = live_agents_file();
    for (const std::string& id : ids) {
      remove_live_agent(file, id);
    }
  } catch (const std::exception& error) {
    print_status(std::string("vesk cleanup-session: live list left as it was: ") + error.what());
  }
}

int run_cleanup_session() {
  std::filesystem::path root = state_root();
  std::string session = session_from_environment();
  CleanupTally tally;
  for (const std::string& id : perch_ids(root)) {
    Perch perch(root, id);
    if (perch.is_set_up()) {
      clean_perch(perch, session, tally);
    }
  }
  take_off_live_list(tally.removed_ids);
  if (session.empty()) {
    print_status("vesk cleanup-session: VESK_SESSION_ID is not set, so no perch was removed");
  }
  if (tally.removed + tally.kept + tally.stale_files == 0) {
    print_status("Nothing to clean up.");
    return kExitOk;
  }
  print_status("CLEANED: " + plural(tally.removed, "perch", "perches") + " removed, " +
               std::to_string(tally.kept) + " kept, " + plural(tally.stale_files, "stale file") +
               " cleared");
  return kExitOk;
}

// The refreshed record: this session's process and time, listening again.
// A worker stays a worker, so a reboot never makes it stand for the session;
// the session is taken over when the caller has one.
PerchRecord rebooted_record(const Perch& perch) {
  PerchRecord fresh = new_perch_record(perch.id(), static_cast<long long>(::getppid()));
  try {
    PerchRecord old = read_perch_record(perch.info_file());
    fresh.mode = old.mode;
    fresh.extra = old.extra;
    if (old.is_worker()) {
      fresh.state = old.state;
    }
    if (fresh.session_id.empty()) {
      fresh.session_id = old.session_id;
    }
  } catch (const std::exception& error) {
    print_status("vesk reboot: replacing the unreadable record of " + perch.id() + " (" +
                 error.what() + ")");
  }
  return fresh;
}

int run_reboot(const std::string& explicit_id) {
  std::filesystem::path root = state_root();
  Perch perch(root, own_perch(root, explicit_id, "vesk reboot ID"));
  require_set_up(perch);
  try {
    write_perch_record(perch.info_file(), rebooted_record(perch));
  } catch (const std::system_error&) {
    require_set_up(perch);  // stopped meanwhile: say so rather than show a path error
    throw;
  }
  print_status("REBOOTED:" + perch.id());
  return kExitOk;
}

}  // namespace

CommandAction declare_session_resume(CLI::App& sub) {
  sub.allow_extras();
  return [&sub] {
    check_leftover_arguments(sub);
    return run_session_resume();
  };
}

CommandAction declare_cleanup_session(CLI::App& sub) {
  sub.allow_extras();
  return [&sub] {
    check_leftover_arguments(sub);
    return run_cleanup_session();
  };
}

CommandAction declare_reboot(CLI::App& sub) {
  auto id = std::make_shared<IdArgument>();
  add_id_argument(sub, *id, "ID", "the perch to restart; default: your own perch");
  return [&sub, id] {
    check_leftover_arguments(sub);
    return run_reboot(optional_id(*id));
  };
}

}  // namespace vesk
