// list, setup and stop: the lifecycle of perches.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "commands.h"
#include "files.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_id.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

std::string describe_state(const Perch& perch) {
  try {
    return read_perch_record(perch.info_file()).state;
  } catch (const std::exception&) {
    return "unreadable";
  }
}

std::string describe_session(const Perch& perch) {
  try {
    std::string session = read_perch_record(perch.info_file()).session_id;
    return session.empty() ? "-" : session;
  } catch (const std::exception&) {
    return "-";
  }
}

int run_list() {
  std::filesystem::path root = state_root();
  std::string lines;
  for (const std::string& id : perch_ids(root)) {
    Perch perch(root, id);
    if (!perch.is_set_up()) {
      continue;
    }
    lines += id + "\t" + describe_state(perch) + "\t" + std::to_string(count_pending(perch)) +
             "\t" + describe_session(perch) + "\n";
  }
  if (lines.empty()) {
    print_status("No vesks.");
    return kExitOk;
  }
  write_all(STDOUT_FILENO, lines, "standard output");
  return kExitOk;
}

}  // namespace

void stop_perch(const Perch& perch) {
  std::size_t pending = count_pending(perch);
  remove_perch(perch);
  if (pending > 0) {
    print_status("Discarded " + std::to_string(pending) + " pending message" +
                 (pending == 1 ? "" : "s") + " of " + perch.id());
  }
  print_status("STOPPED:" + perch.id());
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
      for (const std::string& each : perch_ids(root)) {
        stop_perch(Perch(root, each));
      }
      print_status("STOPPED:all");
      return kExitOk;
    }
    stop_perch(Perch(root, required_id(*id, "ID")));
    return kExitOk;
  };
}

}  // namespace vesk
