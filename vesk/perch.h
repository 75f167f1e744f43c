// The directory of one perch, <root>/veskery/<id>/:
//   info.json   the perch record
//   ready       written last by setup: the perch is complete once it exists
//   inbox/      published messages, one file each
//   tmp/        messages being written, invisible to polls
//   claim/      messages a poll has taken but not yet handed over
//   senders/    one empty file per sender a poll has handed a message from
//   damaged/    message files a poll could not read, set aside for inspection
//   mailbox.lock, poll.lock   flock targets (see mailbox.h, commands_poll.cc)
//   handed-over/  claim/ once a poll committed its hand-over (mailbox.h)
//   spent/      the hand-over before, set aside to be removed when a poll is idle
// Setup makes everything a poll needs; anything but info.json, ready and
// inbox/ is also created on demand, so a perch laid out by hand with an
// empty inbox is complete.
//
// Every file of a perch is reached relative to an open PerchDir and never
// through a symbolic link: a link planted in the state directory is refused,
// not followed. Setup writes info.json and ready, and a retirement (stop,
// cleanup) takes the perch away, each under mailbox.lock, so neither can
// interleave with the other or with a delivery's publication.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "perch_record.h"

struct stat;

namespace vesk {

class Perch {
 public:
  // `id` must already be valid (perch_id.h): it becomes a path component.
  Perch(const std::filesystem::path& root, std::string id);

  const std::string& id() const { return id_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path info_file() const { return dir_ / "info.json"; }
  std::filesystem::path ready_file() const { return dir_ / "ready"; }
  std::filesystem::path inbox_dir() const { return dir_ / "inbox"; }
  std::filesystem::path temp_dir() const { return dir_ / "tmp"; }
  std::filesystem::path claim_dir() const { return dir_ / "claim"; }
  std::filesystem::path senders_dir() const { return dir_ / "senders"; }
  std::filesystem::path damaged_dir() const { return dir_ / "damaged"; }
  std::filesystem::path handed_over_dir() const { return dir_ / "handed-over"; }
  std::filesystem::path spent_dir() const { return dir_ / "spent"; }
  std::filesystem::path mailbox_lock_file() const { return dir_ / "mailbox.lock"; }
  std::filesystem::path poll_lock_file() const { return dir_ / "poll.lock"; }

  // Set up and not stopped: `ready` exists.
  bool is_set_up() const;

 private:
  std::string id_;
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

// Throws UserError "NO_PERCH:<id> ..." (exit 1).
[[noreturn]] void throw_no_perch(const Perch& perch);

// An open perch directory. It keeps naming the same directory when the perch
// is stopped (renamed away and removed), which is_set_up() then reports.
class PerchDir {
 public:
  // Empty when veskery/<id> does not exist. Throws for a link there, or for
  // state directories that are not private.
  static std::optional<PerchDir> open(const Perch& perch);
  // Creates the state directories and veskery/<id> as needed.
  static PerchDir create(const Perch& perch);

  const Perch& perch() const { return perch_; }
  int fd() const { return dir_.get(); }
  int veskery_fd() const { return veskery_.get(); }

  // `ready` is a regular file here and veskery/<id> is still this directory.
  bool is_set_up() const;
  // veskery/<id> is still this directory.
  bool is_current() const;

  // The subdirectory `name` (inbox, claim, ...), made on demand when
  // `create`. Empty when missing and not to be made. Throws NO_PERCH when
  // the perch directory itself has gone.
  Fd subdirectory(const std::string& name, bool create) const;
  // The subdirectory `name` when it exists, checked as private as the
  // perch itself before anything is read from it or moved out of it; empty
  // when it does not exist.
  Fd existing_subdirectory(const std::string& name) const;
  // The open lock file `name` (mailbox.lock, poll.lock), made on demand.
  // Empty when the perch directory has gone (stopped meanwhile).
  Fd open_lock_file(const std::string& name) const;
  // The same, throwing NO_PERCH when the perch directory has gone.
  Fd lock_file(const std::string& name) const;

  // poll.lock, taken, when no poll holds it; empty when one does or the
  // perch has gone. Holding it keeps a new poll from starting meanwhile.
  Fd lock_out_polls() const;
  // Whether a poll holds poll.lock, seen without taking it: taking it, even
  // for a moment, would turn a starting poll away. Nothing when it cannot be
  // told (lock_table.h).
  std::optional<bool> poll_is_waiting() const;

 private:
  PerchDir(Perch perch, Fd veskery, Fd dir);
  Perch perch_;
  Fd veskery_;
  Fd dir_;
};

// Throws NO_PERCH unless the perch is set up; otherwise its open directory.
PerchDir open_set_up_perch(const Perch& perch);

// The perch record, read through `dir`. Throws std::runtime_error when it is
// missing or damaged.
PerchRecord read_record(const PerchDir& dir);

// Creates what is missing of the perch and (re)writes its record; `ready`
// comes last so that no one sees a half-made perch as set up. These return
// empty when all was synced; otherwise why the last sync failed: the perch
// is set up all the same, and a power cut may still undo it.
std::string create_perch(const Perch& perch, const PerchRecord& record);

// Called under mailbox.lock before the record of a perch that is set up is
// replaced, with that record (nothing when it is damaged); throws to refuse.
using ReplaceCheck = std::function<void(const std::optional<PerchRecord>& old)>;

// Registers the perch for process `pid`, refreshing the record of one that
// exists (its state and unknown members are kept) once `check` lets it.
std::string setup_perch(const Perch& perch, long long pid, const ReplaceCheck& check = nullptr);

// Registers the perch unless it is already set up; never rewrites a record.
std::string ensure_perch(const Perch& perch, long long pid);

// Replaces the record of a set-up perch; NO_PERCH when it is not set up.
// Returns why the replaced record could not be synced (empty when it was).
[[nodiscard]] std::string rewrite_record(
    const Perch& perch, const std::function<PerchRecord(const PerchDir&)>& make_record);

// A fresh record for a perch set up now by process `pid`, with the session
// taken from VESK_SESSION_ID.
PerchRecord new_perch_record(const std::string& id, long long pid);

// A perch directory that cannot be renamed away (overlayfs's lower layer) is
// retired where it stands: the sticky bit on the directory itself marks it,
// so no gap opens between the mark and the directory's removal in which a
// setup could publish into it.
bool is_retired_in_place(const struct stat& st);

// Removes what a stop retired in place: the contents through `dir_fd`, then
// the name, only while it still names that directory and only when empty, so
// a perch set up anew under the name is never touched.
void remove_retired_in_place(int veskery_fd, const std::string& name, int dir_fd,
                             const std::filesystem::path& path);

// Ids of the perch directories under the root, sorted; names that are not
// valid ids, and entries that are not directories (links included), are
// skipped, since no command could have made them.
std::vector<std::string> perch_ids(const std::filesystem::path& root);

}  // namespace vesk
