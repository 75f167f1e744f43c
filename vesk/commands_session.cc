// session-resume, cleanup-session and reboot: a session taking its perches
// back after a restart, or clearing up after itself when it ends.
#include <unistd.h>

#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "commands.h"
#include "failpoint.h"
#include "files.h"
#include "identity.h"
#include "live_agents.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_record.h"
#include "retirement.h"
#include "session_id.h"
#include "session_policy.h"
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

// A recorded pid that is dead does not stop a perch from being named: its
// inbox outlives the session, and reboot hands it to the new one.
int run_session_resume() {
  std::filesystem::path root = state_root();
  std::string lines;
  std::size_t unreadable = 0;
  for (const std::string& id : perch_ids(root)) {
    PerchRecord record;
    try {
      std::optional<PerchDir> dir = PerchDir::open(Perch(root, id));
      if (!dir || !dir->is_set_up()) {
        continue;
      }
      record = read_record(*dir);
    } catch (const std::bad_alloc&) {
      throw;  // main() reports it; going on would only fail again
    } catch (const std::system_error& error) {
      // An I/O error, not a damaged or missing record: the perch may well be
      // resumable, so the list would be incomplete.
      print_status("vesk session-resume: skipped " + id + ": " + error.what());
      unreadable += error.code() != std::errc::no_such_file_or_directory;
      continue;
    } catch (const std::exception& error) {
      print_status("vesk session-resume: skipped " + id + ": " + error.what());
      continue;
    }
    if (record.is_worker()) {
      continue;  // its helper is gone with the old session
    }
    lines += id + "\tvesk reboot " + id + " && vesk poll " + id + "\n";
  }
  if (!lines.empty()) {
    write_all(STDOUT_FILENO, lines, "standard output");
  }
  if (unreadable != 0) {
    print_status("vesk session-resume: " + plural(unreadable, "perch", "perches") +
                 " could not be read, so the list is incomplete");
    return kExitFailure;
  }
  if (lines.empty()) {
    print_status("No perches to resume.");
  }
  return kExitOk;
}

struct CleanupTally {
  std::size_t removed = 0;
  std::size_t kept = 0;
  std::size_t stale_files = 0;
  std::size_t skipped = 0;  // perches and live-list changes left undone by an error
  std::vector<std::string> removed_ids;
};

void clear_stale_files(const PerchDir& dir, CleanupTally& tally) {
  const std::string& id = dir.perch().id();
  // Left by polls and deliveries that died; safe for any perch, since a live
  // poll or writer would hold its lock.
  if (std::size_t restored = restore_claimed(dir)) {
    print_status("RESTORED:" + id + " (" + plural(restored, "claimed message") +
                 " back in the inbox)");
    tally.stale_files += restored;
  }
  if (std::size_t temps = remove_orphaned_temp_files(dir)) {
    print_status("Removed " + plural(temps, "stale temp file") + " of " + id);
    tally.stale_files += temps;
  }
}

void clean_perch(const Perch& perch, const std::string& session, CleanupTally& tally) {
  std::optional<PerchDir> dir = PerchDir::open(perch);
  if (!dir || !dir->is_set_up()) {
    return;
  }
  std::optional<RecordSnapshot> record = snapshot_record(*dir);
  bool ours = belongs_to(record, session);
  Fd poll_lock = dir->lock_out_polls();
  if (!poll_lock.valid()) {
    if (ours) {
      print_status("KEPT:" + perch.id() + " (a poll is waiting on it)");
      ++tally.kept;
    }
    return;
  }
  clear_stale_files(*dir, tally);
  if (!ours) {
    return;
  }
  failpoint("cleanup-before-retire");
  // Decided again under mailbox.lock, where no setup or delivery can slip in
  // between the decision and the removal.
  Retirement retirement = retire_perch(perch, [&](const PerchDir& locked, std::size_t pending) {
    return reason_to_keep(locked, pending, record);
  });
  if (retirement.outcome == Retirement::Kept) {
    print_status("KEPT:" + perch.id() + " (" + retirement.reason + ")");
    ++tally.kept;
    return;
  }
  if (retirement.outcome == Retirement::Missing) {
    return;  // stopped by someone else meanwhile
  }
  if (!retirement.reason.empty()) {
    print_status("vesk cleanup-session: " + retirement.reason);
  }
  print_status("REMOVED:" + perch.id());
  ++tally.removed;
  tally.removed_ids.push_back(perch.id());
}

// A removed perch cannot stay live. Trouble with the list (the host's file
// too) leaves it as it was and fails the command, once the rest is done.
void take_off_live_list(CleanupTally& tally) {
  if (tally.removed_ids.empty()) {
    return;
  }
  try {
    std::filesystem::path file = live_agents_file();
    for (const std::string& id : tally.removed_ids) {
      remove_live_agent(file, id);
    }
  } catch (const std::bad_alloc&) {
    throw;  // main() reports it; going on would only fail again
  } catch (const std::exception& error) {
    print_status(std::string("vesk cleanup-session: live list left as it was: ") + error.what());
    ++tally.skipped;
  }
}

// Temp files of list rewrites that were killed midway.
void remove_orphaned_live_list_files(CleanupTally& tally) {
  try {
    std::size_t removed = remove_orphaned_list_temp_files(live_agents_file());
    if (removed > 0) {
      print_status("Removed " + plural(removed, "stale temp file") + " of the live list");
    }
    tally.stale_files += removed;
  } catch (const std::bad_alloc&) {
    throw;  // main() reports it; going on would only fail again
  } catch (const std::exception& error) {
    print_status(std::string("vesk cleanup-session: live list left as it was: ") + error.what());
    ++tally.skipped;
  }
}

int run_cleanup_session() {
  std::filesystem::path root = state_root();
  std::string session = session_id_from_environment();
  CleanupTally tally;
  const std::vector<std::string> ids = perch_ids(root);
  for (const std::string& id : ids) {
    try {
      clean_perch(Perch(root, id), session, tally);
    } catch (const std::bad_alloc&) {
      throw;  // main() reports it; going on would only fail again
    } catch (const std::exception& error) {
      // One perch in trouble must not keep the others from being cleaned.
      print_status("vesk cleanup-session: skipped " + id + ": " + error.what());
      ++tally.skipped;
    }
  }
  tally.stale_files += remove_retired_leftovers(root);
  take_off_live_list(tally);
  remove_orphaned_live_list_files(tally);
  if (session.empty()) {
    // Without it no perch can be told to be the session's: say what was left.
    print_status("vesk cleanup-session: VESK_SESSION_ID is not set, so " +
                 (ids.empty() ? std::string("no perch would have been removed")
                              : "none of the " + plural(ids.size(), "perch", "perches") +
                                    " was looked at for removal") +
                 "; set it to the ending session's id to remove that session's perches");
  }
  std::string done = plural(tally.removed, "perch", "perches") + " removed, " +
                     std::to_string(tally.kept) + " kept, " +
                     plural(tally.stale_files, "stale file") + " cleared";
  // As stop --all: what was left undone fails the command, after the rest
  // was done and reported.
  if (tally.skipped > 0) {
    print_status("vesk cleanup-session: incomplete, see the errors above; " + done);
    return kExitFailure;
  }
  if (tally.removed + tally.kept + tally.stale_files == 0) {
    if (!session.empty()) {
      print_status("Nothing to clean up.");
    }
    return kExitOk;
  }
  print_status("CLEANED: " + done);
  return kExitOk;
}

int run_reboot(const std::string& explicit_id, bool force) {
  std::filesystem::path root = state_root();
  Perch perch(root, own_perch(root, explicit_id, "vesk reboot ID"));
  PerchDir dir = open_set_up_perch(perch);
  // Held through the rewrite, so no poll starts on the perch meanwhile.
  Fd poll_lock = dir.lock_out_polls();
  bool poll_waiting = !poll_lock.valid() && dir.is_set_up();
  std::string taken_from;
  const std::string unsynced = rewrite_record(perch, [&](const PerchDir& locked) {
    std::string damage;
    std::optional<PerchRecord> old = current_record(locked, damage);
    std::string conflict = takeover_conflict(perch, old, poll_waiting);
    if (!conflict.empty() && !force) {
      throw UserError(conflict + "; vesk reboot " + perch.id() + " --force takes it over");
    }
    taken_from = conflict;
    if (!old) {
      print_status("vesk reboot: replacing the unreadable record of " + perch.id() + " (" + damage +
                   ")");
    }
    return rebooted_record(locked, old);
  });
  if (!taken_from.empty()) {
    print_status("vesk reboot: warning: took " + perch.id() + " over (--force): " + taken_from);
  }
  if (!unsynced.empty()) {
    print_status("REBOOTED_UNSYNCED:" + perch.id() + " (rebooted, but " + unsynced +
                 "; a power cut may still bring back the old record)");
    return kExitUnsynced;
  }
  print_status("REBOOTED:" + perch.id());
  return kExitOk;
}

}  // namespace

CommandAction declare_session_resume(CommandArguments& command) {
  return [&command] {
    check_leftover_arguments(command);
    return run_session_resume();
  };
}

CommandAction declare_cleanup_session(CommandArguments& command) {
  return [&command] {
    check_leftover_arguments(command);
    return run_cleanup_session();
  };
}

CommandAction declare_reboot(CommandArguments& command) {
  auto id = std::make_shared<IdArgument>();
  auto force = std::make_shared<bool>(false);
  add_id_argument(command, *id, "ID", "the perch to restart; default: your own perch", false);
  command.add_flag("--force", *force,
                   "take the perch over even from another running session or a waiting poll, "
                   "with a warning naming the one that held it");
  command.add_footer(
      "A perch whose recorded process still runs in another session, or that a "
      "poll waits\non, is not taken over: reboot fails (exit 1) and names the session "
      "holding it,\nunless --force is given.");
  return [&command, id, force] {
    check_leftover_arguments(command);
    return run_reboot(optional_id(*id), *force);
  };
}

}  // namespace vesk
