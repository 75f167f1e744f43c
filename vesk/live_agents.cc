#include "live_agents.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fd.h"
#include "files.h"
#include "json_depth.h"
#include "session_id.h"
#include "text.h"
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

// A rewrite through a link would replace whatever it names, in a directory
// that may not be the user's, so the list is only ever the file itself.
[[noreturn]] void refuse_link(const std::filesystem::path& file) {
  throw UserError("refusing to use the live list " + file.string() +
                  ": it is a symbolic link, and vesk follows no link there; put the file itself "
                  "in its place (nothing was changed)");
}

// The directory holding the list; an empty Fd when there is none.
Fd open_list_directory(const std::filesystem::path& file) {
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() && errno != ENOENT) {
    throw_errno("open directory", file.parent_path(), errno);
  }
  return dir;
}

std::string name_of(const std::filesystem::path& file) {
  return file.filename().string();
}

std::string read_all(int fd, const std::filesystem::path& file) {
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw_errno("read", file, errno);
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

struct StoredList {
  Json list;
  mode_t mode = 0600;  // kept by a rewrite: the file is the host's
};

// The list as stored, or an empty one when the file is missing. A damaged
// file is refused rather than replaced: it belongs to the host too.
StoredList load(int dir_fd, const std::filesystem::path& file) {
  StoredList stored;
  // O_NONBLOCK: a FIFO in the file's place must not hang the command.
  Fd fd(::openat(dir_fd, name_of(file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      refuse_link(file);
    }
    if (errno != ENOENT) {
      throw_errno("open", file, errno);
    }
    stored.list = Json::object();
    stored.list["ids"] = Json::array();
    stored.list["last_used"] = "";
    return stored;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    throw_errno("inspect", file, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(file, "is not a regular file");
  }
  stored.mode = st.st_mode & 07777;
  std::string text = read_all(fd.get(), file);
  // Told apart so that the user knows what to look for in the file.
  if (!is_valid_utf8(text)) {
    refuse(file, "is not valid UTF-8 text, as JSON must be");
  }
  if (json_nesting_exceeds(text, kMaxJsonNesting)) {
    refuse(file, "is nested too deeply");
  }
  stored.list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (stored.list.is_discarded()) {
    refuse(file, "is not valid JSON");
  }
  if (!stored.list.is_object()) {
    refuse(file, "is not a JSON object");
  }
  if (!stored.list.contains("ids")) {
    stored.list["ids"] = Json::array();
  }
  if (!stored.list["ids"].is_array()) {
    refuse(file, "has an 'ids' member that is not an array");
  }
  return stored;
}

// The rename replaces whatever has the name without following it; a link
// planted since load() is refused here rather than silently replaced.
void store(int dir_fd, const std::filesystem::path& file, const StoredList& stored) {
  struct stat now;
  if (::fstatat(dir_fd, name_of(file).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(now.st_mode)) {
    refuse_link(file);
  }
  write_file_atomically_at(dir_fd, name_of(file),
                           stored.list.dump(-1, ' ', false, Json::error_handler_t::replace), file,
                           stored.mode);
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
  Fd dir = open_list_directory(file);
  if (!dir.valid()) {
    return ids;
  }
  StoredList stored = load(dir.get(), file);
  for (const Json& entry : stored.list["ids"]) {
    if (entry.is_string()) {
      ids.push_back(entry.get<std::string>());
    }
  }
  return ids;
}

void add_live_agent(const std::filesystem::path& file, const std::string& id) {
  make_private_directories(file.parent_path());
  ListLock lock(file);
  Fd dir = open_directory(file.parent_path());
  StoredList stored = load(dir.get(), file);
  Json& ids = stored.list["ids"];
  bool listed = false;
  for (const Json& entry : ids) {
    listed = listed || names(entry, id);
  }
  if (!listed) {
    ids.push_back(id);
  }
  stored.list["last_used"] = id;
  store(dir.get(), file, stored);
}

std::size_t remove_orphaned_list_temp_files(const std::filesystem::path& file) {
  if (!path_exists(file.parent_path())) {
    return 0;
  }
  ListLock lock(file);  // every live writer holds it, so what is left is orphaned
  Fd dir = open_list_directory(file);
  if (!dir.valid()) {
    return 0;
  }
  return remove_orphaned_at(dir.get(), name_of(file) + ".tmp-", "", file.parent_path());
}

bool remove_live_agent(const std::filesystem::path& file, const std::string& id) {
  Fd dir = open_list_directory(file);
  struct stat st;
  if (!dir.valid() || (::fstatat(dir.get(), name_of(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                       errno == ENOENT)) {
    return false;
  }
  ListLock lock(file);
  StoredList stored = load(dir.get(), file);
  Json& list = stored.list;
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
  store(dir.get(), file, stored);
  return true;
}

}  // namespace vesk
