#include "live_agents.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fd.h"
#include "files.h"
#include "json_depth.h"
#include "user_error.h"

namespace vesk {

namespace {

using Json = nlohmann::ordered_json;

// Held for a whole read-modify-write. The lock file stays behind on purpose:
// removing it would let two writers lock different files.
class ListLock {
 public:
  explicit ListLock(const std::filesystem::path& file) {
    std::filesystem::path path = file;
    path += ".lock";
    fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
      throw_path_error("open", AT_FDCWD, path.string(), path, errno);
    }
    lock_fd(fd_.get(), LOCK_EX, path);
  }

 private:
  Fd fd_;  // closing it releases the lock
};

[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& why) {
  throw UserError(file.string() + " " + why + "; fix or remove it (nothing was changed)");
}

// Where the list's bytes live: the file itself, or the end of its chain of
// links. A dangling link names the file to create.
std::filesystem::path storage_path(const std::filesystem::path& file) {
  std::filesystem::path path = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
      return path;
    }
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) {
      throw std::system_error(error, "cannot read the link " + path.string());
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  throw_errno("follow", file, ELOOP);
}

// The list as stored, or an empty one when the file is missing. A damaged
// file is refused rather than replaced: it belongs to the host too.
Json load(const std::filesystem::path& file) {
  std::filesystem::path stored = storage_path(file);
  if (!path_exists(stored)) {
    Json fresh = Json::object();
    fresh["ids"] = Json::array();
    fresh["last_used"] = "";
    return fresh;
  }
  std::string text = read_file(stored);
  if (json_nesting_exceeds(text, kMaxJsonNesting)) {
    refuse(file, "is nested too deeply");
  }
  Json list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_object()) {
    refuse(file, "is not a JSON object");
  }
  if (!list.contains("ids")) {
    list["ids"] = Json::array();
  }
  if (!list["ids"].is_array()) {
    refuse(file, "has an 'ids' member that is not an array");
  }
  return list;
}

void store(const std::filesystem::path& file, const Json& list) {
  std::filesystem::path stored = storage_path(file);
  mode_t mode = 0600;
  struct stat st;
  if (::stat(stored.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  Fd dir = open_directory(stored.parent_path());
  write_file_atomically_at(dir.get(), stored.filename().string(),
                           list.dump(-1, ' ', false, Json::error_handler_t::replace), stored, mode);
}

bool names(const Json& entry, const std::string& id) {
  return entry.is_string() && entry.get_ref<const std::string&>() == id;
}

bool is_set(const char* value) {
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::filesystem::path live_agents_file() {
  const char* home = std::getenv("HOME");
  if (!is_set(home)) {
    home = std::getenv("USERPROFILE");
  }
  if (!is_set(home)) {
    throw UserError("cannot find the live list: set HOME");
  }
  return std::filesystem::absolute(home) / ".claude" / "LIVE_AGENT_IDS.json";
}

std::vector<std::string> read_live_agents(const std::filesystem::path& file) {
  std::vector<std::string> ids;
  Json list = load(file);
  for (const Json& entry : list["ids"]) {
    if (entry.is_string()) {
      ids.push_back(entry.get<std::string>());
    }
  }
  return ids;
}

void add_live_agent(const std::filesystem::path& file, const std::string& id) {
  make_private_directories(file.parent_path());
  ListLock lock(file);
  Json list = load(file);
  Json& ids = list["ids"];
  bool listed = false;
  for (const Json& entry : ids) {
    listed = listed || names(entry, id);
  }
  if (!listed) {
    ids.push_back(id);
  }
  list["last_used"] = id;
  store(file, list);
}

std::size_t remove_orphaned_list_temp_files(const std::filesystem::path& file) {
  if (!path_exists(file.parent_path())) {
    return 0;
  }
  ListLock lock(file);  // every live writer holds it, so what is left is orphaned
  std::size_t removed = 0;
  std::set<std::filesystem::path> done;
  for (const std::filesystem::path& each : {file, storage_path(file)}) {
    if (!done.insert(each.parent_path()).second) {
      continue;
    }
    Fd dir(::open(each.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
      removed +=
          remove_orphaned_at(dir.get(), each.filename().string() + ".tmp-", "", each.parent_path());
    }
  }
  return removed;
}

bool remove_live_agent(const std::filesystem::path& file, const std::string& id) {
  if (!path_exists(storage_path(file))) {
    return false;
  }
  ListLock lock(file);
  Json list = load(file);
  Json& ids = list["ids"];
  Json kept = Json::array();
  for (Json& entry : ids) {
    if (!names(entry, id)) {
      kept.push_back(std::move(entry));
    }
  }
  if (kept.size() == ids.size()) {
    return false;
  }
  ids = std::move(kept);
  if (list.contains("last_used") && names(list["last_used"], id)) {
    list["last_used"] = "";
  }
  store(file, list);
  return true;
}

}  // namespace vesk
