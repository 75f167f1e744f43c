#include "live_agents.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fd.h"
#include "files.h"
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
    fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
      throw_errno("open", path, errno);
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        throw_errno("lock", path, errno);
      }
    }
  }

 private:
  Fd fd_;  // closing it releases the lock
};

[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& why) {
  throw UserError(file.string() + " " + why + "; fix or remove it (nothing was changed)");
}

// The list as stored, or an empty one when the file is missing. A damaged
// file is refused rather than replaced: it belongs to the host too.
Json load(const std::filesystem::path& file) {
  if (!path_exists(file)) {
    Json fresh = Json::object();
    fresh["ids"] = Json::array();
    fresh["last_used"] = "";
    return fresh;
  }
  Json list = Json::parse(read_file(file), nullptr, /*allow_exceptions=*/false);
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
  write_file_atomically(file, list.dump(-1, ' ', false, Json::error_handler_t::replace));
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

bool remove_live_agent(const std::filesystem::path& file, const std::string& id) {
  if (!path_exists(file)) {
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
