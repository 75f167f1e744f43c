// list, setup and stop: the lifecycle of perches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "files.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_id.h"
#include "retirement.h"
#include "session_policy.h"
#include "state_root.h"
#include "text.h"
#include "user_error.h"

namespace vesk {

namespace {

// Each declare function registers its arguments and returns an action that runs later. The parsed
// values sit in shared pointers that the action copies, so they outlive the declare call, while
// the command itself is held by reference and must still exist when the action runs. Listing has
// two stages: every perch is first gathered into a summary, then the summaries are rendered as
// tab-separated lines or as JSON. Stopping one perch and stopping all of them go through the same
// function, whose exit code tells a durable stop from an unsynced one.
constexpr const char* kListHelp =
    "Output: one line per perch, tab-separated columns, under a header line of\n"
    "their names when stdout is a terminal (never in a pipe or a file, so scripts\n"
    "read perch lines only):\n"
    "  ID        the perch id\n"
    "  STATE     listener, working (a helper's perch) or unreadable (damaged record)\n"
    "  PENDING   messages not yet handed over, deferred ones included\n"
    "  SESSION   VESK_SESSION_ID of the session that set it up or rebooted it, - for none\n"
    "  DEFERRED  how many of PENDING are deferred (they wake no poll)\n"
    "  POLL      waiting while a poll waits on the perch, - when none, ? when unknown\n"
    "Characters that could end a line or add a column are escaped. With no perch:\n"
    "nothing on stdout, \"No vesks.\" on stderr.\n"
    "--json prints one JSON array instead (also [] with no perch), one object per\n"
    "perch: id, state, pending, deferred, poll_waiting (true, false or null when\n"
    "unknown), session (null for none), pid, started (null when unreadable).";

constexpr const char* kListHeader = "ID\tSTATE\tPENDING\tSESSION\tDEFERRED\tPOLL\n";

// What list says of one perch.
struct PerchSummary {
  std::string id;
  // This default is what a damaged record shows: when reading throws, nothing overwrites it.
  std::string state = "unreadable";
  std::string session;  // "" for none
  // Empty when the record could not be read, which turns pid and started into null in the JSON.
  std::optional<PerchRecord> record;
  std::size_t pending = 0;
  std::size_t deferred = 0;
  // Three answers, not two: empty means unknown and must not be read as false.
  std::optional<bool> poll_waiting;
};

PerchSummary summarize(const PerchDir& dir) {
  PerchSummary summary;
  summary.id = dir.perch().id();
  try {
    // Reading comes first, so if it throws, state, session and record all keep their defaults
    // together.
    summary.record = read_record(dir);
    summary.state = summary.record->state;
    summary.session = summary.record->session_id;
  } catch (const std::exception&) {
    // A damaged record is shown as such; the other perches are still listed.
  }
  // Counted outside the try, so a perch with a damaged record still reports its messages. An
  // exception from here on leaves this function instead of becoming "unreadable".
  const PendingCount count = count_pending_messages(dir);
  summary.pending = count.total;
  summary.deferred = count.deferred;
  summary.poll_waiting = dir.poll_is_waiting();
  return summary;
}

// Every field comes from a file anyone can write: escaped, none of them can
// end the line or add a column. The first four columns are what list always
// printed; new ones go after them.
std::string list_line(const PerchSummary& summary) {
  // The optional is tested before its value: empty gives "?", true gives "waiting", false gives
  // "-".
  std::string poll = !summary.poll_waiting ? "?" : *summary.poll_waiting ? "waiting" : "-";
  // The counts and the poll word are made here and need no escaping. A listener "a" with 3
  // pending, 1 of them deferred, no session and a waiting poll gives the columns a, listener, 3,
  // -, 1, waiting.
  return escaped_for_field(summary.id) + "\t" + escaped_for_field(summary.state) + "\t" +
         std::to_string(summary.pending) + "\t" +
         escaped_for_field(summary.session.empty() ? "-" : summary.session) + "\t" +
         std::to_string(summary.deferred) + "\t" + poll + "\n";
}

nlohmann::ordered_json list_object(const PerchSummary& summary) {
  // The ordered type keeps insertion order, so the keys print in the order they are assigned
  // below.
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["id"] = summary.id;
  item["state"] = summary.state;
  item["pending"] = summary.pending;
  item["deferred"] = summary.deferred;
  // Both branches are wrapped so that the conditional has one type. Testing the optional itself
  // keeps a known false apart from null.
  item["poll_waiting"] = summary.poll_waiting ? nlohmann::ordered_json(*summary.poll_waiting)
                                              : nlohmann::ordered_json(nullptr);
  item["session"] = summary.session.empty() ? nlohmann::ordered_json(nullptr)
                                            : nlohmann::ordered_json(summary.session);
  item["pid"] = summary.record ? nlohmann::ordered_json(summary.record->pid) : nullptr;
  item["started"] = summary.record ? nlohmann::ordered_json(summary.record->started) : nullptr;
  return item;
}

std::vector<PerchSummary> summarize_all() {
  std::filesystem::path root = state_root();
  std::vector<PerchSummary> summaries;
  for (const std::string& id : perch_ids(root)) {
    try {
      std::optional<PerchDir> dir = PerchDir::open(Perch(root, id));
      // A directory that cannot be opened as a perch, or is not set up, is left out without a
      // message; only a UserError is reported as skipped.
      if (dir && dir->is_set_up()) {
        summaries.push_back(summarize(*dir));
      }
    } catch (const UserError& error) {
      // A perch directory that is not safe to read hides none of the others.
      print_status("vesk list: skipped " + id + ": " + error.what());
    }
  }
  return summaries;
}

// The dump puts everything on one line (indent -1), leaves non-ASCII text unescaped and swaps
// invalid UTF-8 for the replacement character, where the default handler would throw.
std::string json_text(const std::vector<PerchSummary>& summaries) {
  // Made an array explicitly, since a default JSON value would print null instead of [] when there
  // are no perches.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const PerchSummary& summary : summaries) {
    array.push_back(list_object(summary));
  }
  // Fields are bytes from files anyone can write: never a reason to fail.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int run_list(bool json) {
  std::vector<PerchSummary> summaries = summarize_all();
  std::string text;
  // Tested before emptiness, so that --json with no perch still prints [] on standard output.
  if (json) {
    text = json_text(summaries);
  } else if (summaries.empty()) {
    print_status("No vesks.");
    return kExitOk;
  } else {
    if (::isatty(STDOUT_FILENO) == 1) {
      text = kListHeader;
    }
    for (const PerchSummary& summary : summaries) {
      text += list_line(summary);
    }
  }
  // Written only once the text is complete, so an exception while gathering or rendering leaves
  // standard output empty.
  write_all(STDOUT_FILENO, text, "standard output");
  return kExitOk;
}

}  // namespace

int stop_perch(const Perch& perch) {
  Retirement retirement = retire_perch(perch);
  std::size_t pending = retirement.pending;
  if (!retirement.reason.empty()) {
    print_status("vesk stop: " + retirement.reason);
  }
  if (pending > 0) {
    print_status("Discarded " + std::to_string(pending) + " pending message" +
                 (pending == 1 ? "" : "s") + " of " + perch.id());
  }
  // The text is both flag and explanation: when it is not empty the perch is stopped all the same,
  // but the caller gets a different exit code.
  if (!retirement.unsynced.empty()) {
    print_status("STOPPED_UNSYNCED:" + perch.id() + " (stopped, but " + retirement.unsynced +
                 "; a power cut may bring the perch back)");
    return kExitUnsynced;
  }
  print_status("STOPPED:" + perch.id());
  return kExitOk;
}

CommandAction declare_list(CommandArguments& command) {
  auto json = std::make_shared<bool>(false);
  command.add_flag("--json", *json, "print one JSON array for scripts instead of lines");
  command.add_footer(kListHelp);
  return [&command, json] {
    check_leftover_arguments(command);
    return run_list(*json);
  };
}

CommandAction declare_setup(CommandArguments& command) {
  auto id = std::make_shared<IdArgument>();
  auto force = std::make_shared<bool>(false);
  add_id_argument(command, *id, "ID", "perch id: 1-64 of [A-Za-z0-9._-], starting alphanumeric",
                  true);
  command.add_flag("--force", *force,
                   "take the perch over even from another session whose process still runs, "
                   "with a warning naming the one that held it");
  command.add_footer(
      "Setting up a perch that exists refreshes its record for this session. One "
      "held by\nanother session whose recorded process still runs is not taken over: "
      "setup fails\n(exit 1) and names the session holding it, unless --force is given.");
  return [&command, id, force] {
    check_leftover_arguments(command);
    Perch perch(state_root(), required_id(*id, "ID"));
    std::string taken_from;
    // The recorded pid is our parent: the session process (shell or agent)
    // that owns the perch, since this command itself exits at once.
    const std::string unsynced = setup_perch(
        perch, static_cast<long long>(::getppid()), [&](const std::optional<PerchRecord>& old) {
          // A damaged record names no one to take the perch from.
          std::string conflict =
              old ? takeover_conflict(perch, old, /*poll_waiting=*/false) : std::string();
          if (!conflict.empty() && !*force) {
            throw UserError(conflict + "; vesk setup " + perch.id() + " --force takes it over");
          }
          // Reached only with no conflict or with --force, so a non-empty value afterwards means a
          // forced takeover.
          taken_from = conflict;
        });
    // Warned about only after setup_perch has returned, so a setup that throws never claims a
    // takeover.
    if (!taken_from.empty()) {
      print_status("vesk setup: warning: took " + perch.id() + " over (--force): " + taken_from);
    }
    if (!unsynced.empty()) {
      print_status("READY_UNSYNCED:" + perch.id() + " (set up, but " + unsynced +
                   "; a power cut may undo it)");
      return kExitUnsynced;
    }
    print_status("READY:" + perch.id());
    return kExitOk;
  };
}

CommandAction declare_stop(CommandArguments& command) {
  auto id = std::make_shared<IdArgument>();
  auto all = std::make_shared<bool>(false);
  add_id_argument(command, *id, "ID", "the perch to stop", false);
  command.add_flag("--all", *all, "stop every perch of this state directory");
  return [&command, id, all] {
    check_leftover_arguments(command);
    // Equal means both or neither were given, and either way the target is unclear.
    if (*all == id->given()) {
      throw UsageError("give either ID or --all");
    }
    std::filesystem::path root = state_root();
    if (*all) {
      // One perch that cannot be stopped keeps none of the others running.
      bool all_stopped = true;
      bool all_synced = true;
      for (const std::string& each : perch_ids(root)) {
        try {
          // The call stands left of && on purpose: with the operands swapped, the first unsynced
          // perch would short-circuit the rest and leave them running.
          all_synced = stop_perch(Perch(root, each)) == kExitOk && all_synced;
        } catch (const std::exception& error) {
          print_status(std::string("vesk stop: ") + error.what());
          all_stopped = false;
        }
      }
      // A failure outranks an unsynced stop, and no closing STOPPED line is printed for it. With
      // no perches at all the loop does nothing and the result is STOPPED:all.
      if (!all_stopped) {
        return kExitFailure;
      }
      print_status(all_synced ? "STOPPED:all" : "STOPPED_UNSYNCED:all");
      return all_synced ? kExitOk : kExitUnsynced;
    }
    // Unlike in the loop above, an exception here is not caught and goes to the caller of the
    // action.
    return stop_perch(Perch(root, required_id(*id, "ID")));
  };
}

}  // namespace vesk
