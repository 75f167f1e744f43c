#include "hand_over.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "failpoint.h"
#include "files.h"
#include "streams.h"
#include "user_error.h"

namespace vesk {

namespace {

// Output is written in batches of about this size: few system calls for a
// big drain, little memory whatever the backlog.
constexpr std::size_t kOutputBatchBytes = 64 * 1024;
// Checked every few messages: often enough to answer within a moment even
// for 1 MiB bodies, rarely enough to cost nothing in a big drain.
constexpr std::size_t kMessagesPerSignalCheck = 16;
// No message's name begins with a letter (message.h), so an unreadable file
// kept in the inbox under this prefix is neither claimed nor waited for.
constexpr std::string_view kUnreadablePrefix = "unreadable.";

// Moves `name` from claim/ to `target_dir` under `target`, or a variant of it
// when that is taken. Returns the name it got.
std::string move_aside(int claim_dir, const std::string& name, int target_dir,
                       const std::string& target, const std::filesystem::path& where) {
  std::string moved_to = target;
  while (::renameat2(claim_dir, name.c_str(), target_dir, moved_to.c_str(), RENAME_NOREPLACE) !=
         0) {
    if (errno != EEXIST) {
      throw_errno("move", where / moved_to, errno);
    }
    moved_to = target + "." + random_suffix();
  }
  return moved_to;
}

// A file that is no message is moved out of the way unread and reported, so
// it neither blocks the messages behind it nor is lost. Where damaged/
// cannot be had (no inode left, something else in its place) it goes back to
// the inbox under a name that is no message's, which no poll claims or
// waits for: the drain must not depend on room the drain would free.
void set_aside(const PerchDir& dir, int claim_dir, const std::string& name,
               const std::string& why) {
  const Perch& perch = dir.perch();
  Fd damaged;
  std::string no_room;
  try {
    damaged = dir.subdirectory("damaged", /*create=*/true);
  } catch (const std::system_error& error) {
    no_room = error.what();
  }
  if (damaged.valid()) {
    move_aside(claim_dir, name, damaged.get(), name, perch.damaged_dir());
    print_status("vesk poll: set aside unreadable message " + name + " (" + why + ") in " +
                 perch.damaged_dir().string());
    return;
  }
  Fd inbox = dir.subdirectory("inbox", /*create=*/false);
  if (!inbox.valid()) {
    throw_no_perch(perch);  // stopped meanwhile
  }
  std::string kept_as = move_aside(claim_dir, name, inbox.get(),
                                   std::string(kUnreadablePrefix) + name, perch.inbox_dir());
  print_status("vesk poll: left unreadable message " + name + " (" + why + ") in " +
               (perch.inbox_dir() / kept_as).string() + ", as " + perch.damaged_dir().string() +
               " cannot be made: " + no_room);
}

}  // namespace

WriteResult DescriptorSink::write(std::string_view bytes, int& error) {
  WriteResult result = write_interruptibly(fd_, bytes, signals_);
  error = result == WriteResult::Failed ? errno : 0;
  return result;
}

HandOver::HandOver(const PerchDir& dir, OutputSink& out, const TerminationSignals& signals)
    : dir_(dir), out_(out), signals_(signals) {}

HandOver::Outcome HandOver::print(const std::vector<std::uint64_t>& held_at_start) {
  std::vector<ClaimedMessage> claimed;
  try {
    claimed = claim_all(dir_);
    if (claimed.empty()) {
      return Outcome::NothingToPrint;
    }
    failpoint("poll-claimed");
    Fd claim = dir_.existing_subdirectory("claim");
    if (!claim.valid()) {
      return Outcome::NothingToPrint;  // stopped: the stop discarded them
    }
    const std::filesystem::path claim_path = dir_.perch().claim_dir();
    for (std::size_t index = 0; index < claimed.size(); ++index) {
      if (index % kMessagesPerSignalCheck == 0 && signals_.received() != 0) {
        stopped_by_ = WriteResult::Signalled;
        break;
      }
      const ClaimedMessage& each = claimed[index];
      const bool held =
          std::binary_search(held_at_start.begin(), held_at_start.end(), each.name.sequence);
      if (!read_and_add(claim.get(), claim_path, each, held)) {
        break;
      }
    }
    if (stopped_by_ == WriteResult::Written && printed_ > 0) {
      flush();
    }
  } catch (const std::exception& error) {
    give_back();
    throw UserError(std::string(error.what()) + "; every message stays for the next poll");
  }
  if (stopped_by_ != WriteResult::Written) {
    give_back();
    return stopped_by_ == WriteResult::Signalled ? Outcome::Interrupted : Outcome::WriteFailed;
  }
  return printed_ == 0 ? Outcome::NothingToPrint : Outcome::Printed;
}

bool HandOver::read_and_add(int claim, const std::filesystem::path& claim_path,
                            const ClaimedMessage& claimed, bool held_at_start) {
  ReadMessage read = read_message_file(claim, claimed.file_name, claim_path);
  if (read.outcome == ReadMessage::Gone) {
    return true;
  }
  if (read.outcome == ReadMessage::NotAMessage) {
    set_aside(dir_, claim, claimed.file_name, read.why);
    return true;
  }
  senders_.insert(read.message.sender);
  ++printed_;
  return add_frame(read.message, held_at_start);
}

// Adds the message's frame to the batch, writing the batch when it is full.
// A body bigger than a batch is written as it is, not copied, so memory
// stays about one message whatever the bodies.
bool HandOver::add_frame(const Message& message, bool held_at_start) {
  batch_ += frame_header(message, held_at_start);
  if (message.body.size() >= kOutputBatchBytes) {
    if (!flush() || !write(message.body)) {
      return false;
    }
  } else {
    batch_ += message.body;
  }
  if (frame_ends_with_line_feed_of_its_own(message)) {
    batch_ += '\n';
  }
  return batch_.size() < kOutputBatchBytes || flush();
}

bool HandOver::flush() {
  bool written = write(batch_);
  batch_.clear();
  return written;
}

bool HandOver::write(std::string_view bytes) {
  if (bytes.empty()) {
    return true;
  }
  stopped_by_ = out_.write(bytes, write_error_);
  return stopped_by_ == WriteResult::Written;
}

void HandOver::give_back() const {
  try {
    restore_claimed(dir_);
  } catch (const std::exception&) {
    // Stopped meanwhile (the stop discarded them), or they wait in claim/
    // for the next poll to put back.
  }
}

// Recorded before the commit, so that a reply finds the sender whenever the
// hand-over counts; the hand-over does not depend on it, so a full disk or a
// damaged senders/ costs a note, not the messages.
void HandOver::record_senders() const {
  for (const std::string& sender : senders_) {
    try {
      record_sender(dir_, sender);
    } catch (const std::exception& error) {
      print_status(std::string("vesk poll: could not record the senders, so reply may not find "
                               "them: ") +
                   error.what());
      return;
    }
  }
}

void HandOver::commit_and_exit() {
  record_senders();
  failpoint("poll-written");
  try {
    // Under a shared hold of mailbox.lock, which a stop takes exclusively to
    // count what it discards and retire the perch: either the stop came
    // first, counted these messages as discarded, and nothing is handed
    // over, or the commit comes first and the stop finds them handed over.
    // One account of each message. The hold ends with the process.
    Fd mailbox_lock = dir_.open_lock_file("mailbox.lock");  // none: removed by a stop
    if (mailbox_lock.valid()) {
      lock_fd(mailbox_lock.get(), LOCK_SH, dir_.perch().mailbox_lock_file());
    }
    if (!mailbox_lock.valid() || !dir_.is_current()) {
      print_status("vesk poll: " + dir_.perch().id() +
                   " was stopped before this hand-over was committed; the stop discarded the "
                   "messages printed above, so nothing was handed over");
      std::_Exit(kExitFailure);
    }
    failpoint("poll-commit-locked");
    commit_claimed(dir_);
    // Nothing between the commit and the exit, not even the lock's close: a
    // SIGKILL can take a committed hand-over's output from its caller only
    // in the step between the two.
    std::_Exit(kExitOk);
  } catch (const std::exception& error) {
    give_back();
    print_status(std::string("vesk poll: ") + error.what() +
                 "; nothing was handed over, every message stays for the next poll");
    std::_Exit(kExitFailure);
  }
}

}  // namespace vesk
