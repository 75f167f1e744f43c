/*
 * Hands out increasing message numbers for an inbox by renaming one marker file there, whose name
 * carries the last number taken. The first take() on an object looks for that marker through a
 * small hint file, which records the marker's number and inode. If the hint does not match the
 * marker on disk, rebuild() scans the message names and sets up a fresh marker. Later calls rely
 * on the number and inode cached in the object, and each one rewrites the hint after its rename.
 */
#include "sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

#include "files.h"
#include "message.h"
#include "user_error.h"

namespace vesk {

namespace {

constexpr std::string_view kMarkerPrefix = ".sequence-";
// "<20 digits> <20 digits>\n": fixed width, so one pwrite replaces it whole.
constexpr std::size_t kHintBytes = 2 * kSequenceDigits + 2;

}  // namespace

Sequence::Sequence(int hint_fd, int inbox_fd, int claim_fd, std::filesystem::path inbox_path,
                   int perch_fd)
    : hint_fd_(hint_fd),
      inbox_fd_(inbox_fd),
      claim_fd_(claim_fd),
      inbox_path_(std::move(inbox_path)),
      perch_fd_(perch_fd) {}

std::string Sequence::marker(std::uint64_t number) {
  return std::string(kMarkerPrefix) + padded_sequence(number);
}

// With 41 as the last number, the marker ending in 41 is renamed to end in 42 and 42 is returned.
std::uint64_t Sequence::take() {
  if (!last_) {
    last_ = trusted_hint();
    if (!last_) {
      last_ = rebuild();
    }
  }
  if (*last_ == std::numeric_limits<std::uint64_t>::max()) {
    last_ = rebuild();  // only a damaged marker gets here: the pending ones are far below
    if (*last_ == std::numeric_limits<std::uint64_t>::max()) {
      throw UserError("cannot number a new message in " + inbox_path_.string() +
                      ": a pending message holds the highest sequence number");
    }
  }
  std::uint64_t next = *last_ + 1;
  if (::renameat(inbox_fd_, marker(*last_).c_str(), inbox_fd_, marker(next).c_str()) != 0) {
    throw_errno("move", inbox_path_ / marker(next), errno);
  }
  // Advanced only once the rename has succeeded, so a throw leaves the cached number matching the
  // marker's last known name. The rename keeps the inode, so marker_inode_ needs no refresh.
  last_ = next;
  write_hint(next);
  return next;
}

std::optional<std::uint64_t> Sequence::trusted_hint() {
  char text[kHintBytes];
  // An empty or cut-off hint gives a short read and so leads to a rebuild.
  if (::pread(hint_fd_, text, sizeof text, 0) != static_cast<ssize_t>(sizeof text) ||
      text[kSequenceDigits] != ' ' || text[kHintBytes - 1] != '\n') {
    return std::nullopt;
  }
  std::optional<std::uint64_t> number = parse_padded_sequence(std::string_view(text, kSequenceDigits));
  std::optional<std::uint64_t> inode =
      parse_padded_sequence(std::string_view(text + kSequenceDigits + 1, kSequenceDigits));
  if (!number || !inode) {
    return std::nullopt;
  }
  struct stat st;
  if (::fstatat(inbox_fd_, marker(*number).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      throw_errno("inspect", inbox_path_ / marker(*number), errno);
    }
    // Happens when a take stopped between its rename and its hint write: the hint still says 41
    // but the marker is already at 42.
    return std::nullopt;
  }
  // A marker deleted and created anew can bear the right name, but a differing inode shows that
  // the hint was not written for it.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != *inode) {
    return std::nullopt;
  }
  marker_inode_ = *inode;
  return number;
}

void Sequence::write_hint(std::uint64_t number) const {
  std::string text = padded_sequence(number) + " " + padded_sequence(marker_inode_) + "\n";
  if (::pwrite(hint_fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // A hint that cannot be read is rebuilt, never trusted; nothing else
    // depends on it.
    [[maybe_unused]] int ignored = ::ftruncate(hint_fd_, 0);
  }
}

std::uint64_t Sequence::rebuild() {
  std::uint64_t highest = 0;
  std::vector<std::string> markers;
  Fd claim;
  if (claim_fd_ < 0 && perch_fd_ >= 0) {
    claim = open_directory_at(perch_fd_, "claim", inbox_path_.parent_path() / "claim");
  }
  // Claimed messages still hold their numbers, so both directories count towards the highest.
  for (int dir : {inbox_fd_, claim_fd_ >= 0 ? claim_fd_ : claim.get()}) {
    if (dir < 0) {
      continue;
    }
    std::filesystem::path path =
        dir == inbox_fd_ ? inbox_path_ : inbox_path_.parent_path() / "claim";
    for (std::string& name : directory_entries(dir, path)) {
      if (std::optional<MessageName> message = parse_message_name(name)) {
        highest = std::max(highest, message->sequence);
      } else if (dir == inbox_fd_ && name.compare(0, kMarkerPrefix.size(), kMarkerPrefix) == 0) {
        markers.push_back(std::move(name));
      }
    }
  }
  // With no messages this is the marker for 0, and the next take() returns 1. If the highest
  // message is 7 and markers 5 and 9 exist, both are removed and 7 is created; an existing 7 is
  // reused.
  std::string kept = marker(highest);
  for (const std::string& name : markers) {
    if (name != kept && ::unlinkat(inbox_fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
      throw_errno("remove", inbox_path_ / name, errno);
    }
  }
  // O_NONBLOCK: a FIFO planted under the marker's name must not hang us.
  Fd created = open_file_at(inbox_fd_, kept, O_WRONLY | O_CREAT | O_NONBLOCK, inbox_path_ / kept);
  if (!created.valid()) {
    throw_errno("create", inbox_path_ / kept, ENOENT);
  }
  struct stat st;
  if (::fstat(created.get(), &st) != 0) {
    throw_errno("inspect", inbox_path_ / kept, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    throw UserError("cannot number a new message: " + (inbox_path_ / kept).string() +
                    " is not a regular file; remove it");
  }
  marker_inode_ = static_cast<std::uint64_t>(st.st_ino);
  return highest;
}

}  // namespace vesk
