// The directory of one perch, <root>/veskery/<id>/:
//   info.json   the perch record
//   ready       written last by setup: the perch is complete once it exists
//   inbox/      published messages, one file each
//   tmp/        messages being written, invisible to polls
//   claim/      messages a poll has taken but not yet handed over
//   senders/    one empty file per sender a poll has handed a message from
//   damaged/    message files a poll could not read, set aside for inspection
//   mailbox.lock, poll.lock   flock targets (see mailbox.h, poll_command.cc)
// Anything but info.json, ready and inbox/ is created on demand, so a perch
// laid out by hand with an empty inbox is complete.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "perch_record.h"

namespace vesk {

class Perch {
 public:
  // `id` must already be valid (perch_id.h): it becomes a path component.
  Perch(const std::filesystem::path& root, std::string id);

  const std::string& id() const { return id_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path info_file() const { return dir_ / "info.json"; }
  std::filesystem::path ready_file() const { return dir_ / "ready"; }
  std::filesystem::path inbox_dir() const { return dir_ / "inbox"; }
  std::filesystem::path temp_dir() const { return dir_ / "tmp"; }
  std::filesystem::path claim_dir() const { return dir_ / "claim"; }
  std::filesystem::path senders_dir() const { return dir_ / "senders"; }
  std::filesystem::path damaged_dir() const { return dir_ / "damaged"; }
  std::filesystem::path mailbox_lock_file() const { return dir_ / "mailbox.lock"; }
  std::filesystem::path poll_lock_file() const { return dir_ / "poll.lock"; }

  // Set up and not stopped: `ready` exists.
  bool is_set_up() const;

 private:
  std::string id_;
  std::filesystem::path dir_;
};

// Creates what is missing of the perch and (re)writes its record; `ready`
// comes last so that no one sees a half-made perch as set up.
void create_perch(const Perch& perch, const PerchRecord& record);

// Registers the perch for process `pid`, refreshing the record of one that
// exists (its state and unknown members are kept).
void setup_perch(const Perch& perch, long long pid);

// Registers the perch unless it is already set up; never rewrites a record.
void ensure_perch(const Perch& perch, long long pid);

// A fresh record for a perch set up now by process `pid`, with the session
// taken from VESK_SESSION_ID.
PerchRecord new_perch_record(const std::string& id, long long pid);

// Removes the perch directory and nothing else. `ready` goes first so that
// deliveries and polls see the perch as stopped at once. Returns false when
// there was nothing to remove.
bool remove_perch(const Perch& perch);

// Ids of the perch directories under the root, sorted; names that are not
// valid ids are skipped, since no command could have made them.
std::vector<std::string> perch_ids(const std::filesystem::path& root);

}  // namespace vesk
