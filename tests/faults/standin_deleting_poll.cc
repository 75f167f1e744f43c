#include "faults/standin_deleting_poll.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "faults/standin_fd.h"
#include "faults/standin_io.h"
#include "vesk/files.h"
#include "vesk/mailbox.h"
#include "vesk/message.h"
#include "vesk/perch.h"
#include "vesk/perch_id.h"
#include "vesk/poller.h"
#include "vesk/state_root.h"
#include "vesk/state_test_util.h"

namespace standin {
namespace {

struct PollForm {
  std::string id;
  bool take_deferred = false;  // --no-wait: deferred messages alone are worth a hand-over
};

std::optional<PollForm> form_of(const Invocation& call) {
  PollForm form{call.operand(0)};
  bool bounded = false;
  const std::vector<std::string>& words = call.arguments();
  for (std::size_t index = 1; index < words.size(); ++index) {
    const std::string& word = words[index];
    if (word == "--timeout" || word.starts_with("--timeout=")) {
      index += word == "--timeout" ? 1 : 0;
      bounded = true;
    } else if (word == "--no-wait") {
      form.take_deferred = true;
    } else if (word.starts_with("-") && word != "--setup") {
      return std::nullopt;
    }
  }
  if (!vesk::is_valid_perch_id(form.id) || !call.operand(1).empty() ||
      (bounded && form.take_deferred)) {
    return std::nullopt;
  }
  return form;
}

bool worth_handing_over(const std::vector<vesk::PendingEntry>& pending, bool take_deferred) {
  return std::any_of(pending.begin(), pending.end(), [&](const vesk::PendingEntry& entry) {
    return take_deferred || !entry.name.deferred;
  });
}

// A poll's turn on a set-up perch: poll.lock held, what dead polls left put
// back, and the messages pending then.
struct PollTurn {
  vesk::PerchDir dir;
  OwnedFd poll_lock;
  OwnedFd inbox;
  std::vector<vesk::PendingEntry> pending;
};

// Empty when the tool is to run instead; the poll.lock taken here goes with
// the descriptor (close on exec) before the tool runs.
std::optional<PollTurn> take_turn(const PollForm& form) {
  std::optional<vesk::PerchDir> dir =
      vesk::PerchDir::open(vesk::Perch(vesk::state_root(), form.id));
  if (!dir || !dir->is_set_up()) {
    return std::nullopt;
  }
  OwnedFd lock = dir->open_lock_file("poll.lock");
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::nullopt;
  }
  vesk::restore_claimed(*dir);
  vesk::remove_orphaned_temp_files(*dir);
  OwnedFd inbox = dir->subdirectory("inbox", /*create=*/false);
  if (!inbox.valid()) {
    return std::nullopt;
  }
  std::vector<vesk::PendingEntry> pending =
      vesk::list_messages(inbox.get(), dir->perch().inbox_dir());
  if (!worth_handing_over(pending, form.take_deferred)) {
    return std::nullopt;
  }
  vesk::remove_handed_over(*dir);  // the last reference poll's
  return PollTurn{std::move(*dir), std::move(lock), std::move(inbox), std::move(pending)};
}

[[noreturn]] void end_interrupted(const PollTurn& turn, int signal_number) {
  say("INTERRUPTED:" + turn.dir.perch().id() + " (signal " + std::to_string(signal_number) +
      "; pending messages stay for the next poll)");
  std::exit(1);
}

[[noreturn]] void end_write_failed(int error) {
  say(std::string("vesk poll: cannot write messages to standard output: ") +
      std::generic_category().message(error) + "; every message stays for the next poll");
  std::exit(1);
}

// Recorded before the message goes, so that a reply finds its sender whenever
// the hand-over counts; a failure costs a note, as in the tool.
void record_sender(const PollTurn& turn, const std::string& sender, std::set<std::string>& done) {
  if (!done.insert(sender).second) {
    return;
  }
  try {
    vesk::record_sender(turn.dir, sender);
  } catch (const std::exception& error) {
    say(std::string("vesk poll: could not record the senders, so reply may not find them: ") +
        error.what());
  }
}

// Prints the message's frame, then removes its file. A file gone or no
// message is passed over: the next reference poll deals with it.
void hand_over(const PollTurn& turn, const std::string& name,
               const vesk::TerminationSignals& signals, std::set<std::string>& senders) {
  vesk::ReadMessage read =
      vesk::read_message_file(turn.inbox.get(), name, turn.dir.perch().inbox_dir());
  if (read.outcome != vesk::ReadMessage::Read) {
    return;
  }
  record_sender(turn, read.message.sender, senders);
  const std::string frame = vesk::frame_for_output(read.message, /*held_at_start=*/true);
  switch (vesk::write_interruptibly(STDOUT_FILENO, frame, signals)) {
    case vesk::WriteResult::Written:
      break;
    case vesk::WriteResult::Signalled:
      end_interrupted(turn, signals.received());
    case vesk::WriteResult::Failed:
      end_write_failed(errno);
  }
  if (::unlinkat(turn.inbox.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    vesk::throw_errno("remove", turn.dir.perch().inbox_dir() / name, errno);
  }
}

[[noreturn]] void hand_over_one_by_one(const PollTurn& turn,
                                       const vesk::TerminationSignals& signals) {
  std::set<std::string> senders;
  try {
    for (const vesk::PendingEntry& entry : turn.pending) {
      if (signals.received() != 0) {
        end_interrupted(turn, signals.received());
      }
      hand_over(turn, entry.file_name, signals, senders);
    }
  } catch (const std::exception& error) {
    say(std::string("vesk poll: ") + error.what());
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

void poll_deleting_as_printed(const Invocation& call) {
  // First, as in the tool: from here on no signal but SIGKILL ends the poll
  // unasked. The signals stay blocked if the tool runs after all, so one
  // that came meanwhile is still there for it.
  const vesk::TerminationSignals signals;
  const std::optional<PollForm> form = form_of(call);
  std::optional<PollTurn> turn;
  try {
    turn = form ? take_turn(*form) : std::nullopt;
  } catch (const std::exception&) {
    turn.reset();  // nothing printed or removed: the tool gives its own answer
  }
  if (turn && signals.received() != 0) {
    end_interrupted(*turn, signals.received());
  }
  if (turn) {
    hand_over_one_by_one(*turn, signals);
  }
}

}  // namespace standin
