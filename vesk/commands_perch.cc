// list, setup and stop: the lifecycle of perches.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "commands.h"
#include "files.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_id.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

// Every field comes from a file anyone can write: escaped, none of them can
// end the line or add a column.
std::string list_line(const PerchDir& dir) {
  std::string state = "unreadable";
  std::string session = "-";
  try {
    PerchRecord record = read_record(dir);
    state = record.state;
    if (!record.session_id.empty()) {
      session = record.session_id;
    }
  } catch (const std::exception&) {
    // A damaged record is shown as such; the other perches are still listed.
  }
  return escaped_for_field(dir.perch().id()) + "\t" + escaped_for_field(state) + "\t" +
         std::to_string(count_pending(dir)) + "\t" + escaped_for_field(session) + "\n";
}

int run_list() {
  std::filesystem::path root = state_root();
  std::string lines;
  for (const std::string& id : perch_ids(root)) {
    try {
      std::optional<PerchDir> dir = PerchDir::open(Perch(root, id));
      if (dir && dir->is_set_up()) {
        lines += list_line(*dir);
      }
    } catch (const UserError& error) {
      // A perch directory that is not safe to read hides none of the others.
      print_status("vesk list: skipped " + id + ": " + error.what());
    }
  }
  if (lines.empty()) {
    print_status("No vesks.");
    return kExitOk;
  }
  write_all(STDOUT_FILENO, lines, "standard output");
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
  if (!retirement.unsynced.empty()) {
    print_status("STOPPED_UNSYNCED:" + perch.id() + " (stopped, but " + retirement.unsynced +
                 "; a power cut may bring the perch back)");
    return kExitUnsynced;
  }
  print_status("STOPPED:" + perch.id());
  return kExitOk;
}

CommandAction declare_list(CLI::App& sub) {
  return [&sub] {
    check_leftover_arguments(sub);
    return run_list();
  };
}

CommandAction declare_setup(CLI::App& sub) {
  auto id = std::make_shared<IdArgument>();
  add_id_argument(sub, *id, "ID", "perch id: 1-64 of [A-Za-z0-9._-], starting alphanumeric");
  return [&sub, id] {
    check_leftover_arguments(sub);
    Perch perch(state_root(), required_id(*id, "ID"));
    // The recorded pid is our parent: the session process (shell or agent)
    // that owns the perch, since this command itself exits at once.
    setup_perch(perch, static_cast<long long>(::getppid()));
    print_status("READY:" + perch.id());
    return kExitOk;
  };
}

CommandAction declare_stop(CLI::App& sub) {
  auto id = std::make_shared<IdArgument>();
  auto all = std::make_shared<bool>(false);
  add_id_argument(sub, *id, "ID", "the perch to stop");
  sub.add_flag("--all", *all, "stop every perch of this state directory");
  return [&sub, id, all] {
    check_leftover_arguments(sub);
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
          all_synced = stop_perch(Perch(root, each)) == kExitOk && all_synced;
        } catch (const std::exception& error) {
          print_status(std::string("vesk stop: ") + error.what());
          all_stopped = false;
        }
      }
      if (!all_stopped) {
        return kExitFailure;
      }
      print_status(all_synced ? "STOPPED:all" : "STOPPED_UNSYNCED:all");
      return all_synced ? kExitOk : kExitUnsynced;
    }
    return stop_perch(Perch(root, required_id(*id, "ID")));
  };
}

}  // namespace vesk
