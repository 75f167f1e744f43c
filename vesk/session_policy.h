// What a session may do with perches it finds: which ones cleanup-session
// may remove, and when reboot or setup would take a perch from someone still
// using it. The commands print; the decisions are made here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "fd.h"
#include "perch.h"
#include "perch_record.h"

namespace vesk {

// The record a decision was made on. Its bytes are what the decision read,
// so a rewrite in place is seen; the open file keeps its inode from being
// reused, so a setup or reboot since then, which renames a new file in, is
// seen even when it wrote the same bytes.
struct RecordSnapshot {
  Fd file;
  dev_t device = 0;
  ino_t inode = 0;
  std::string bytes;
};

// Nothing when there is no record to read (none, a link, not a file): then
// the perch is no one's we can name. An I/O error throws, since the record
// may well be ours.
std::optional<RecordSnapshot> snapshot_record(const PerchDir& dir);

// Whether the record names `session` (never for an empty one, or for a
// record that cannot be read).
bool belongs_to(const std::optional<RecordSnapshot>& record, const std::string& session);

// Why cleanup must keep a perch of the session's own, decided again under
// mailbox.lock with its `pending` count against the record it was chosen
// on; nothing when it may go.
std::optional<std::string> reason_to_keep(const PerchDir& locked, std::size_t pending,
                                          const std::optional<RecordSnapshot>& chosen_on);

// The record as it stands; nothing when it is damaged, which reboot repairs,
// and then `damage` says what is wrong with it.
std::optional<PerchRecord> current_record(const PerchDir& dir, std::string& damage);

// The refreshed record: this session's process and time, listening again.
// A worker stays a worker, so a reboot never makes it stand for the session;
// the session is taken over when the caller has one.
PerchRecord rebooted_record(const PerchDir& dir, const std::optional<PerchRecord>& old);

// Why taking the perch over would take it from someone still using it;
// empty when it would not. The caller's own process or session is no one
// else.
std::string takeover_conflict(const Perch& perch, const std::optional<PerchRecord>& old,
                              bool poll_waiting);

}  // namespace vesk
