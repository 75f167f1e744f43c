// Taking a perch out of service: stop, and cleanup-session's removals.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "perch.h"

namespace vesk {

// How a retirement ended.
struct Retirement {
  enum Outcome { Missing, Kept, Retired } outcome = Missing;
  std::size_t pending = 0;  // messages discarded, or held by a kept perch
  std::string reason;       // why it was kept, or why its files stayed behind
  std::string unsynced;     // retired, but the retirement could not be synced
};

// Called under mailbox.lock with the pending count: a reason to keep the
// perch, or nothing to let it go.
using KeepCheck = std::function<std::optional<std::string>(const PerchDir&, std::size_t pending)>;

// Takes the perch out of service in one step: under mailbox.lock, unless
// `keep` objects, veskery/<id> is renamed to a hidden name and `ready`
// removed there, so deliveries, setups and polls all see it gone at once.
// Then the hidden tree is removed; if that fails, `reason` says what stayed
// for cleanup-session. A failure before the rename changes nothing. A link
// at veskery/<id> is removed without being followed. Where the directory
// cannot be renamed (EXDEV: overlayfs's lower layer), it is marked retired
// where it stands (perch.h) and removed in place; the next setup or stop
// finishes a removal that was cut short.
Retirement retire_perch(const Perch& perch, const KeepCheck& keep = nullptr);

// Removes what retirements left behind in veskery/, hidden or retired in
// place. Returns how many.
std::size_t remove_retired_leftovers(const std::filesystem::path& root);

}  // namespace vesk
