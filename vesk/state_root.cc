#include "state_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files.h"
#include "user_error.h"

namespace vesk {

namespace {

bool is_set(const char* value) {
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::filesystem::path state_root_from(const char* nbx_home, const char* home) {
  // Made absolute so that a later chdir or a relative setting cannot make two
  // commands of one session disagree about where the perches live.
  if (is_set(nbx_home)) {
    return std::filesystem::absolute(nbx_home).lexically_normal();
  }
  if (is_set(home)) {
    return (std::filesystem::absolute(home) / ".nbx").lexically_normal();
  }
  throw UserError("cannot find the state directory: set NBX_HOME or HOME");
}

std::filesystem::path state_root() {
  return state_root_from(std::getenv("NBX_HOME"), std::getenv("HOME"));
}

std::filesystem::path veskery_dir(const std::filesystem::path& root) {
  return root / "veskery";
}

void require_private_directory(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    throw_errno("inspect", path, errno);
  }
  std::string refusal = "refusing to use the state directory " + path.string() + ": ";
  if (st.st_uid != ::geteuid()) {
    throw UserError(refusal + "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  bool group_may_write = (st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid();
  if ((st.st_mode & S_IWOTH) != 0 || group_may_write) {
    throw UserError(refusal + "others may write to it; make it private with: chmod go-w " +
                    path.string());
  }
}

namespace {

// The state root, opened without following a link in its last component.
Fd open_root(const std::filesystem::path& root, bool create) {
  if (create) {
    make_private_directories(root);
  }
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno != ENOENT) {
    throw_path_error("open directory", AT_FDCWD, root.string(), root, errno);
  }
  return fd;
}

}  // namespace

StateDirectories open_state_directories(const std::filesystem::path& root, bool create) {
  StateDirectories dirs{root, open_root(root, create), Fd()};
  if (!dirs.root_fd.valid()) {
    return dirs;
  }
  require_private_directory(dirs.root_fd.get(), root);
  std::filesystem::path veskery = veskery_dir(root);
  dirs.veskery_fd = create ? make_directory_at(dirs.root_fd.get(), "veskery", veskery)
                           : open_directory_at(dirs.root_fd.get(), "veskery", veskery);
  if (dirs.veskery_fd.valid()) {
    require_private_directory(dirs.veskery_fd.get(), veskery);
  }
  return dirs;
}

}  // namespace vesk
