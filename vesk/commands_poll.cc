// poll: wait for messages to a perch, print them, exit.
//
// Only one poll at a time holds a perch's poll.lock; a second one waits its
// turn. The holder first puts back what a dead predecessor left in claim/ and
// removes orphaned temp files, then arms its watch, then scans: a delivery
// published after the watch was armed wakes it, one published before is
// found by the scan. It wakes for any normal message and then claims all
// pending ones, deferred included.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "commands.h"
#include "files.h"
#include "mailbox.h"
#include "perch.h"
#include "poller.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

// Covers a missed or overflowed inotify queue and a state directory deleted
// in a way that raised no event.
constexpr std::chrono::milliseconds kRescanInterval{250};
constexpr std::chrono::milliseconds kLockRetryInterval{100};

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
    "SIGHUP, leaving every message for the next poll. Never reads stdin.";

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
Fd acquire_poll_lock(const Perch& perch, const TerminationSignals& signals) {
  Fd lock(::open(perch.poll_lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    if (errno == ENOENT) {
      return Fd();
    }
    throw_errno("open", perch.poll_lock_file(), errno);
  }
  bool announced = false;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw_errno("lock", perch.poll_lock_file(), errno);
    }
    if (!announced) {
      print_status("vesk poll: another poll is waiting on " + perch.id() +
                   "; this one waits its turn");
      announced = true;
    }
    sleep_unless_signalled(signals, kLockRetryInterval);
    if (signals.received() != 0 || !perch.is_set_up()) {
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

// A file that does not decode is moved out of the way and reported, so it
// neither blocks the messages behind it nor is lost.
void set_aside(const Perch& perch, const ClaimedMessage& claimed, const std::string& why) {
  make_private_directory(perch.damaged_dir());
  std::filesystem::rename(perch.claim_dir() / claimed.file_name,
                          perch.damaged_dir() / claimed.file_name);
  print_status("vesk poll: set aside unreadable message " + claimed.file_name + " (" + why +
               ") in " + perch.damaged_dir().string());
}

// Claims all pending messages and prints them. Returns the exit code, or
// nothing when no message was left to print (the perch was stopped meanwhile,
// or every claimed file was unreadable) and the poll should go on.
std::optional<int> hand_over(const Perch& perch, const std::set<std::string>& held_at_start,
                             const TerminationSignals& signals) {
  std::vector<ClaimedMessage> claimed = claim_all(perch);
  if (claimed.empty()) {
    return std::nullopt;
  }
  Fd claim_dir = open_directory(perch.claim_dir());
  std::vector<ClaimedMessage> printed;
  std::set<std::string> senders;  // each recorded once: a drain may hold thousands
  std::string output;
  for (const ClaimedMessage& each : claimed) {
    Message message;
    try {
      message = decode_message(
          read_file_at(claim_dir.get(), each.file_name, perch.claim_dir() / each.file_name));
    } catch (const std::runtime_error& error) {
      set_aside(perch, each, error.what());
      continue;
    }
    if (senders.insert(message.sender).second) {
      record_sender(perch, message.sender);
    }
    output += frame_for_output(message, held_at_start.count(each.file_name) > 0);
    printed.push_back(each);
  }
  if (printed.empty()) {
    return std::nullopt;
  }
  WriteResult result = write_interruptibly(STDOUT_FILENO, output, signals);
  if (result != WriteResult::Written) {
    int error = errno;
    restore_claimed(perch);
    if (result == WriteResult::Signalled) {
      return end_interrupted(perch, signals.received());
    }
    throw_errno("write messages to", "standard output", error);
  }
  delete_claimed(perch, printed);
  return kExitOk;
}

int run_poll(const std::string& id, bool setup_first) {
  if (standard_output_was_closed()) {
    throw UserError("standard output is closed: messages printed there would be lost");
  }
  Perch perch(state_root(), id);
  if (setup_first) {
    // Recorded pid: the session process that started this poll.
    ensure_perch(perch, static_cast<long long>(::getppid()));
  }
  require_set_up(perch);
  TerminationSignals signals;
  Fd poll_lock = acquire_poll_lock(perch, signals);
  if (!poll_lock.valid()) {
    return signals.received() != 0 ? end_interrupted(perch, signals.received())
                                   : end_stopped(perch);
  }
  restore_claimed(perch);
  remove_orphaned_temp_files(perch);
  make_private_directory(perch.inbox_dir());
  PerchWatch watch(perch);  // armed before the first scan

  std::set<std::string> held_at_start;
  for (bool first_scan = true;; first_scan = false) {
    if (signals.received() != 0) {
      return end_interrupted(perch, signals.received());
    }
    if (!perch.is_set_up()) {
      return end_stopped(perch);
    }
    std::vector<PendingEntry> pending = list_messages(perch.inbox_dir());
    if (first_scan) {
      for (const PendingEntry& entry : pending) {
        held_at_start.insert(entry.file_name);
      }
    }
    if (has_normal_message(pending)) {
      if (std::optional<int> exit_code = hand_over(perch, held_at_start, signals)) {
        return *exit_code;
      }
      continue;
    }
    watch.wait(signals, kRescanInterval);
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
