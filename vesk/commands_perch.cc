// list, setup and stop: the lifecycle of perches.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "files.h"
#include "lock_table.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_id.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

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
  std::string state = "unreadable";
  std::string session;  // "" for none
  std::optional<PerchRecord> record;
  std::size_t pending = 0;
  std::size_t deferred = 0;
  std::optional<bool> poll_waiting;
};

// Pending messages of the inbox and claim/, a twin left by a crash once.
void count_messages(const PerchDir& dir, PerchSummary& summary) {
  std::map<std::string, bool> deferred_by_name;
  for (const char* where : {"inbox", "claim"}) {
    std::filesystem::path path = dir.perch().dir() / where;
    Fd sub = dir.existing_subdirectory(where);
    if (!sub.valid()) {
      continue;
    }
    for (const PendingEntry& entry : list_messages(sub.get(), path)) {
      deferred_by_name[entry.file_name] = entry.name.deferred;
    }
  }
  summary.pending = deferred_by_name.size();
  for (const auto& [name, deferred] : deferred_by_name) {
    summary.deferred += deferred ? 1 : 0;
  }
}

// The device /proc/locks shows for files of the mount that holds `fd`: its
// superblock's, which mountinfo gives (stat() gives another one on some file
// systems). Nothing when /proc cannot tell.
std::optional<std::pair<unsigned, unsigned>> superblock_device(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string mount_id;
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("mnt_id:", 0) == 0) {
      std::istringstream(line.substr(7)) >> mount_id;
    }
  }
  if (mount_id.empty()) {
    return std::nullopt;
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream words(line);
    std::string id, parent, device;
    words >> id >> parent >> device;
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    if (id == mount_id && std::istringstream(device) >> major >> colon >> minor && colon == ':') {
      return std::make_pair(major, minor);
    }
  }
  return std::nullopt;
}

// Below the first pid namespace, /proc/locks leaves out the locks of
// processes outside it, so a poll waiting there cannot be seen.
bool lock_owners_all_visible() {
  char link[64] = {};
  const ssize_t size = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  constexpr std::string_view kFirstPidNamespace = "pid:[4026531836]";
  return size < 0 || std::string_view(link, static_cast<std::size_t>(size)) == kFirstPidNamespace;
}

// Whether a poll holds the perch's poll.lock, read from /proc/locks: taking
// the lock, even for a moment, would turn a starting poll away. Nothing when
// it cannot be told (lock_table.h).
std::optional<bool> poll_is_waiting(const PerchDir& dir) {
  Fd lock(::openat(dir.fd(), "poll.lock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!lock.valid() || ::fstat(lock.get(), &st) != 0) {
    return false;  // no poll ever made it, so none holds it
  }
  std::ifstream locks("/proc/locks");
  if (!locks) {
    return std::nullopt;
  }
  const std::string table((std::istreambuf_iterator<char>(locks)),
                          std::istreambuf_iterator<char>());
  LockedFile file{major(st.st_dev), minor(st.st_dev), static_cast<std::uint64_t>(st.st_ino), false};
  if (const auto device = superblock_device(lock.get())) {
    file.major = device->first;
    file.minor = device->second;
    file.device_exact = true;
  }
  return flock_held(table, file, lock_owners_all_visible());
}

PerchSummary summarize(const PerchDir& dir) {
  PerchSummary summary;
  summary.id = dir.perch().id();
  try {
    summary.record = read_record(dir);
    summary.state = summary.record->state;
    summary.session = summary.record->session_id;
  } catch (const std::exception&) {
    // A damaged record is shown as such; the other perches are still listed.
  }
  count_messages(dir, summary);
  summary.poll_waiting = poll_is_waiting(dir);
  return summary;
}

// Every field comes from a file anyone can write: escaped, none of them can
// end the line or add a column. The first four columns are what list always
// printed; new ones go after them.
std::string list_line(const PerchSummary& summary) {
  std::string poll = !summary.poll_waiting ? "?" : *summary.poll_waiting ? "waiting" : "-";
  return escaped_for_field(summary.id) + "\t" + escaped_for_field(summary.state) + "\t" +
         std::to_string(summary.pending) + "\t" +
         escaped_for_field(summary.session.empty() ? "-" : summary.session) + "\t" +
         std::to_string(summary.deferred) + "\t" + poll + "\n";
}

nlohmann::ordered_json list_object(const PerchSummary& summary) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["id"] = summary.id;
  item["state"] = summary.state;
  item["pending"] = summary.pending;
  item["deferred"] = summary.deferred;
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

std::string json_text(const std::vector<PerchSummary>& summaries) {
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
  if (!retirement.unsynced.empty()) {
    print_status("STOPPED_UNSYNCED:" + perch.id() + " (stopped, but " + retirement.unsynced +
                 "; a power cut may bring the perch back)");
    return kExitUnsynced;
  }
  print_status("STOPPED:" + perch.id());
  return kExitOk;
}

CommandAction declare_list(CLI::App& sub) {
  auto json = std::make_shared<bool>(false);
  sub.add_flag("--json", *json, "print one JSON array for scripts instead of lines");
  sub.footer(sub.get_footer() + "\n\n" + kListHelp);
  return [&sub, json] {
    check_leftover_arguments(sub);
    return run_list(*json);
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
    const std::string unsynced = setup_perch(perch, static_cast<long long>(::getppid()));
    if (!unsynced.empty()) {
      print_status("READY_UNSYNCED:" + perch.id() + " (set up, but " + unsynced +
                   "; a power cut may undo it)");
      return kExitUnsynced;
    }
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
