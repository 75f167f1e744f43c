// Sequence numbers of a perch's messages: handed out under mailbox.lock, in
// constant time whatever the backlog, each above every message pending.
//
// The truth is a marker in the inbox, ".sequence-<last number handed out>",
// renamed to the new number before the message is linked in beside it. Both
// are entries of one directory, made durable by the one sync that precedes
// the sender's acknowledgement; a power cut before that sync may keep either
// without the other, since a sync orders nothing before itself. A marker
// left behind a message's number then hands out a number that is taken, and
// the delivery takes the next (mailbox.cc): correctness rests on that retry,
// not on the marker being ahead.
//
// A hint in mailbox.lock, "<number> <inode of the marker>", says which marker
// to look for, so a delivery finds the number without reading the inbox. The
// hint is trusted only when that marker exists and is the very file it names:
// a marker planted or left behind (a second, lower one; one at the top of the
// range) never matches, and the number is then rebuilt from the messages
// pending in the inbox and claim/. Numbers of messages already handed over
// may come again; nothing compares them with pending ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

class Sequence {
 public:
  // `hint_fd`: mailbox.lock, held exclusively by the caller for as long as
  // this object lives. `claim_fd` may be -1: claim/ is then opened from the
  // perch directory, `perch_fd`, only if a rebuild needs it.
  Sequence(int hint_fd, int inbox_fd, int claim_fd, std::filesystem::path inbox_path,
           int perch_fd = -1);
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // A number above every pending message and every number this object handed
  // out; the marker already names it when this returns.
  std::uint64_t take();

  // The marker's name for `number`.
  static std::string marker(std::uint64_t number);

 private:
  std::optional<std::uint64_t> trusted_hint();
  std::uint64_t rebuild();
  void write_hint(std::uint64_t number) const;

  int hint_fd_;
  int inbox_fd_;
  int claim_fd_;
  std::filesystem::path inbox_path_;
  int perch_fd_;
  std::optional<std::uint64_t> last_;
  std::uint64_t marker_inode_ = 0;
};

}  // namespace vesk
