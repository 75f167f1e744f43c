#include "perch.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "files.h"
#include "perch_id.h"
#include "state_root.h"

namespace vesk {

Perch::Perch(const std::filesystem::path& root, std::string id)
    : id_(std::move(id)), dir_(veskery_dir(root) / id_) {}

bool Perch::is_set_up() const {
  return path_exists(ready_file());
}

void create_perch(const Perch& perch, const PerchRecord& record) {
  make_private_directories(perch.dir());
  if (make_private_directory(perch.inbox_dir())) {
    fsync_directory(perch.dir());
  }
  write_perch_record(perch.info_file(), record);
  touch_file(perch.ready_file());
}

void setup_perch(const Perch& perch, long long pid) {
  PerchRecord record = new_perch_record(perch.id(), pid);
  if (path_exists(perch.info_file())) {
    try {
      PerchRecord old = read_perch_record(perch.info_file());
      record.state = old.state;
      record.extra = old.extra;
    } catch (const std::exception&) {
      // A damaged record is replaced by a fresh one.
    }
  }
  create_perch(perch, record);
}

void ensure_perch(const Perch& perch, long long pid) {
  if (!perch.is_set_up()) {
    setup_perch(perch, pid);
  }
}

PerchRecord new_perch_record(const std::string& id, long long pid) {
  PerchRecord record;
  record.vesk_id = id;
  record.pid = pid;
  record.started = utc_timestamp(std::chrono::system_clock::now());
  const char* session = std::getenv("VESK_SESSION_ID");
  record.session_id = session != nullptr ? session : "";
  return record;
}

bool remove_perch(const Perch& perch) {
  struct stat st;
  if (::lstat(perch.dir().c_str(), &st) != 0) {
    return false;
  }
  std::error_code ignored;
  if (!S_ISDIR(st.st_mode)) {
    // Never follow a link out of veskery/: only the entry itself goes.
    std::filesystem::remove(perch.dir(), ignored);
    return true;
  }
  std::filesystem::remove(perch.ready_file(), ignored);
  // A delivery or poll may add a file while the tree is being removed;
  // a few passes make remove_all win that race.
  std::error_code error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    error.clear();
    std::filesystem::remove_all(perch.dir(), error);
    if (!error) {
      break;
    }
  }
  if (error) {
    throw std::system_error(error, "cannot remove " + perch.dir().string());
  }
  return true;
}

std::vector<std::string> perch_ids(const std::filesystem::path& root) {
  std::vector<std::string> ids;
  std::error_code error;
  std::filesystem::directory_iterator entries(veskery_dir(root), error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return ids;
    }
    throw std::system_error(error, "cannot read " + veskery_dir(root).string());
  }
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::error_code type_error;
    if (is_valid_perch_id(name) && entry.is_directory(type_error)) {
      ids.push_back(std::move(name));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vesk
