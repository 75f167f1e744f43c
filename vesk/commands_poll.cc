// poll: wait for messages to a perch, print them, exit.
//
// Only one poll at a time holds a perch's poll.lock; a second one waits its
// turn. The holder first puts back what a dead predecessor left in claim/ and
// removes orphaned temp files, then arms its watch, then scans: a delivery
// published after the watch was armed wakes it, one published before is
// found by the scan. It wakes for any normal message and then claims all
// pending ones, deferred included.
//
// The hand-over ends at one point: the last byte of output written. Before
// it, a termination signal or a write error puts every claimed message back
// (exit 1), so a caller that drops the output of a failed poll loses
// nothing. After it, the messages are deleted and the poll exits 0 whatever
// signal comes; the signals stay blocked to the end of the process for that.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "commands.h"
#include "failpoint.h"
#include "files.h"
#include "mailbox.h"
#include "perch.h"
#include "poller.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

// How often a poll checks that its perch is still set up, and, without a
// working watch, looks for new messages.
constexpr std::chrono::milliseconds kRescanInterval{250};
constexpr std::chrono::milliseconds kLockRetryInterval{100};
// Output is written in batches of about this size: few system calls for a
// big drain, little memory whatever the backlog.
constexpr std::size_t kOutputBatchBytes = 64 * 1024;
constexpr std::size_t kMessagesPerSignalCheck = 16;

constexpr const char* kPollHelp =
    "Output: per message a header line, the body byte for byte, then a line feed\n"
    "only if the body does not end with one. The header is __FROM__:SENDER LENGTH\n"
    "for a message that came while the poll waited, __REPLY_TO__:SENDER LENGTH for\n"
    "one already held when it started, plus \" deferred\" for a deferred message;\n"
    "LENGTH counts body bytes.\n"
    "Wakes for a normal message and then prints every pending one, deferred\n"
    "included. A second poll on the same perch waits its turn.\n"
    "Ends: exit 0 after printing; STOPPED:ID (exit 0) when the perch is stopped or\n"
    "its state directory removed; INTERRUPTED:ID (exit 1) on SIGTERM, SIGINT or\n"
    "SIGHUP, leaving every message for the next poll. Never reads stdin.\n"
    "Only exit 0 hands messages over. Whatever a poll printed before it ended\n"
    "otherwise (interrupted, killed, failed) is not a hand-over: drop it, since\n"
    "every message stays for the next poll, which prints it again. Delivery is\n"
    "at least once: a consumer that keeps such output sees repeats.";

// A stopped perch is a normal end: there is nothing left to wait for.
int end_stopped(const Perch& perch) {
  print_status("STOPPED:" + perch.id() + " (the perch was stopped or its state directory removed)");
  return kExitOk;
}

int end_interrupted(const Perch& perch, int signal_number) {
  print_status("INTERRUPTED:" + perch.id() + " (signal " + std::to_string(signal_number) +
               "; pending messages stay for the next poll)");
  return kExitFailure;
}

// Takes poll.lock, waiting while another poll holds it. Empty Fd when the
// wait ended because of a signal or because the perch went away.
Fd acquire_poll_lock(const PerchDir& dir, const TerminationSignals& signals) {
  Fd lock = dir.open_lock_file("poll.lock");
  if (!lock.valid()) {
    return Fd();  // stopped meanwhile
  }
  bool announced = false;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw_errno("lock", dir.perch().poll_lock_file(), errno);
    }
    if (!announced) {
      print_status("vesk poll: another poll is waiting on " + dir.perch().id() +
                   "; this one waits its turn");
      announced = true;
    }
    sleep_unless_signalled(signals, kLockRetryInterval);
    if (signals.received() != 0 || !dir.is_set_up()) {
      return Fd();
    }
  }
  return lock;
}

bool has_normal_message(const std::vector<PendingEntry>& entries) {
  for (const PendingEntry& entry : entries) {
    if (!entry.name.deferred) {
      return true;
    }
  }
  return false;
}

// A file that does not decode, or is no regular file at all, is moved out of
// the way unopened and reported, so it neither blocks the messages behind it
// nor is lost.
void set_aside(const PerchDir& dir, int claim_dir, const std::string& name,
               const std::string& why) {
  const Perch& perch = dir.perch();
  Fd damaged = dir.subdirectory("damaged", /*create=*/true);
  std::string target = name;
  while (::renameat2(claim_dir, name.c_str(), damaged.get(), target.c_str(), RENAME_NOREPLACE) !=
         0) {
    if (errno != EEXIST) {
      throw_errno("move", perch.damaged_dir() / target, errno);
    }
    target = name + "." + random_suffix();
  }
  print_status("vesk poll: set aside unreadable message " + name + " (" + why + ") in " +
               perch.damaged_dir().string());
}

// Records each sender once; the hand-over does not depend on it, so a full
// disk or a damaged senders/ costs a note, not the messages.
void record_senders(const PerchDir& dir, const std::set<std::string>& senders) {
  for (const std::string& sender : senders) {
    try {
      record_sender(dir, sender);
    } catch (const std::exception& error) {
      print_status(std::string("vesk poll: could not record the senders, so reply may not find "
                               "them: ") +
                   error.what());
      return;
    }
  }
}

// Claimed messages on their way to stdout, written in batches.
class HandOver {
 public:
  HandOver(const PerchDir& dir, const TerminationSignals& signals) : dir_(dir), signals_(signals) {}

  // Claims all pending messages and prints them. Returns the exit code, or
  // nothing when no message was left to print (the perch was stopped
  // meanwhile, or every claimed file was unreadable) and the poll should go on.
  std::optional<int> run(const std::set<std::string>& held_at_start) {
    std::vector<ClaimedMessage> claimed = claim_all(dir_);
    if (claimed.empty()) {
      return std::nullopt;
    }
    failpoint("poll-claimed");
    Fd claim = open_directory_at(dir_.fd(), "claim", dir_.perch().claim_dir());
    if (!claim.valid()) {
      return std::nullopt;  // stopped: the stop discarded them
    }
    for (std::size_t index = 0; index < claimed.size(); ++index) {
      // Checked every few messages: often enough to answer within a moment
      // even for 1 MiB bodies, rarely enough to cost nothing in a big drain.
      if (index % kMessagesPerSignalCheck == 0 && signals_.received() != 0) {
        return give_back(WriteResult::Signalled, 0);
      }
      const ClaimedMessage& each = claimed[index];
      std::optional<Message> message = read_claimed(claim.get(), each.file_name);
      if (!message) {
        continue;
      }
      senders_.insert(message->sender);
      printed_.push_back(each);
      if (std::optional<int> failed =
              add_frame(*message, held_at_start.count(each.file_name) > 0)) {
        return failed;
      }
    }
    if (printed_.empty()) {
      return std::nullopt;
    }
    if (std::optional<int> failed = flush()) {
      return failed;
    }
    failpoint("poll-written");
    finish();
    return kExitOk;
  }

 private:
  // The message in claim/, or nothing when it is gone (a stop discarded it)
  // or was set aside as damaged.
  std::optional<Message> read_claimed(int claim, const std::string& name) {
    std::filesystem::path path = dir_.perch().claim_dir() / name;
    try {
      return decode_message(read_regular_file_at(claim, name, path));
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::no_such_file_or_directory) {
        return std::nullopt;
      }
      set_aside(dir_, claim, name, error.what());
    } catch (const std::runtime_error& error) {
      set_aside(dir_, claim, name, error.what());
    }
    return std::nullopt;
  }

  // Adds the message's frame to the batch, writing the batch when it is
  // full. A body bigger than a batch is written as it is, not copied, so
  // memory stays about one message whatever the bodies.
  std::optional<int> add_frame(const Message& message, bool held_at_start) {
    output_ += frame_header(message, held_at_start);
    if (message.body.size() >= kOutputBatchBytes) {
      if (std::optional<int> failed = flush()) {
        return failed;
      }
      if (std::optional<int> failed = write(message.body)) {
        return failed;
      }
    } else {
      output_ += message.body;
    }
    if (frame_ends_with_line_feed_of_its_own(message)) {
      output_ += '\n';
    }
    return output_.size() >= kOutputBatchBytes ? flush() : std::nullopt;
  }

  // Writes the batch; the exit code when the hand-over cannot go on.
  std::optional<int> flush() {
    std::optional<int> failed = write(output_);
    output_.clear();
    return failed;
  }

  std::optional<int> write(std::string_view bytes) {
    WriteResult result = write_interruptibly(STDOUT_FILENO, bytes, signals_);
    if (result == WriteResult::Written) {
      return std::nullopt;
    }
    return give_back(result, errno);
  }

  // Before the output is complete, every claimed message goes back, and the
  // poll fails: whatever it printed is not a hand-over.
  int give_back(WriteResult result, int write_error) {
    try {
      restore_claimed(dir_);
    } catch (const std::exception&) {
      // Stopped meanwhile (the stop discarded them), or they wait in claim/
      // for the next poll to put back.
    }
    if (result == WriteResult::Signalled) {
      return end_interrupted(dir_.perch(), signals_.received());
    }
    print_status("vesk poll: cannot write messages to standard output: " +
                 std::generic_category().message(write_error) +
                 "; every message stays for the next poll");
    return kExitFailure;
  }

  // The output is complete, so the messages are handed over: deleting them
  // and recording their senders cannot undo that. A message left undeleted
  // comes again in the next poll, which the at-least-once rule allows.
  void finish() {
    try {
      delete_claimed(dir_, printed_);
    } catch (const std::exception& error) {
      print_status(std::string("vesk poll: handed over, but ") + error.what() +
                   "; the next poll may print some of these messages again");
    }
    record_senders(dir_, senders_);
  }

  const PerchDir& dir_;
  const TerminationSignals& signals_;
  std::vector<ClaimedMessage> printed_;
  std::set<std::string> senders_;  // each recorded once: a drain may hold thousands
  std::string output_;
};

int wait_and_hand_over(const PerchDir& dir, const TerminationSignals& signals) {
  const Perch& perch = dir.perch();
  restore_claimed(dir);
  remove_orphaned_temp_files(dir);
  Fd inbox = dir.subdirectory("inbox", /*create=*/true);
  PerchWatch watch(perch, dir.fd(), inbox.get());  // armed before the first scan
  failpoint("poll-watching");

  // One full scan at the start; from then on the watch's events name what
  // arrives, and only lost events or a missing watch cost another scan.
  std::set<std::string> held_at_start;
  std::vector<PendingEntry> pending = list_messages(inbox.get(), perch.inbox_dir());
  for (const PendingEntry& entry : pending) {
    held_at_start.insert(entry.file_name);
  }
  WatchEvents events{has_normal_message(pending), false};
  for (;;) {
    if (signals.received() != 0) {
      return end_interrupted(perch, signals.received());
    }
    if (!dir.is_set_up()) {
      return end_stopped(perch);
    }
    bool wake =
        events.normal_message ||
        (events.rescan && has_normal_message(list_messages(inbox.get(), perch.inbox_dir())));
    if (wake) {
      if (std::optional<int> exit_code = HandOver(dir, signals).run(held_at_start)) {
        return *exit_code;
      }
    }
    events = watch.wait(signals, kRescanInterval);
  }
}

int run_poll(const std::string& id, bool setup_first) {
  // First of all: from here on no termination signal kills the poll.
  TerminationSignals signals;
  if (standard_output_was_closed()) {
    throw UserError("standard output is closed: messages printed there would be lost");
  }
  Perch perch(state_root(), id);
  if (setup_first) {
    // Recorded pid: the session process that started this poll.
    ensure_perch(perch, static_cast<long long>(::getppid()));
  }
  PerchDir dir = open_set_up_perch(perch);
  Fd poll_lock = acquire_poll_lock(dir, signals);
  if (!poll_lock.valid()) {
    return signals.received() != 0 ? end_interrupted(perch, signals.received())
                                   : end_stopped(perch);
  }
  try {
    return wait_and_hand_over(dir, signals);
  } catch (const std::exception&) {
    // A stop that overtakes the poll removes the files it works on; that is
    // the documented STOPPED end, not a path error. Output is never complete
    // here: a finished hand-over returns without throwing.
    if (!dir.is_set_up()) {
      return end_stopped(perch);
    }
    throw;
  }
}

}  // namespace

CommandAction declare_poll(CLI::App& sub) {
  struct PollArguments {
    IdArgument id;
    bool setup = false;
  };
  auto arguments = std::make_shared<PollArguments>();
  add_id_argument(sub, arguments->id, "ID", "the perch to wait on");
  sub.add_flag("--setup", arguments->setup, "set the perch up first (harmless if it exists)");
  sub.footer(sub.get_footer() + "\n\n" + kPollHelp);
  return [&sub, arguments] {
    check_leftover_arguments(sub);
    return run_poll(required_id(arguments->id, "ID"), arguments->setup);
  };
}

}  // namespace vesk
