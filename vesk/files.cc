#include "files.h"

#include "user_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

namespace vesk {

void throw_errno(const std::string& action, const std::filesystem::path& path, int error) {
  throw std::system_error(error, std::generic_category(), "cannot " + action + " " + path.string());
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path_for_errors) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno("write", path_for_errors, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

namespace {

std::string read_all(int fd, const std::filesystem::path& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno("read", path, errno);
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in a file's place must not hang the reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    throw_errno("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "cannot read " + path.string() + ": not a regular file");
  }
  return read_all(fd.get(), path);
}

Fd open_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    throw_errno("open directory", dir, errno);
  }
  return fd;
}

void fsync_directory(const std::filesystem::path& dir) {
  Fd fd = open_directory(dir);
  if (::fsync(fd.get()) != 0) {
    throw_errno("sync directory", dir, errno);
  }
}

bool make_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return false;
    }
    throw_errno("create directory", dir, ENOTDIR);
  }
  throw_errno("create directory", dir, errno);
}

void make_private_directories(const std::filesystem::path& dir) {
  if (path_exists(dir)) {
    make_private_directory(dir);  // still fails clearly when it is not a directory
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    make_private_directories(dir.parent_path());
  }
  if (make_private_directory(dir)) {
    fsync_directory(dir.parent_path());
  }
}

void throw_path_error(const std::string& action, int dir_fd, const std::string& name,
                      const std::filesystem::path& path, int error) {
  struct stat st;
  if ((error == ELOOP || error == ENOTDIR) &&
      ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    throw UserError("refusing to " + action + " " + path.string() +
                    ": it is a symbolic link, and vesk follows no link in its state directory; "
                    "remove it");
  }
  throw_errno(action, path, error);
}

Fd open_directory_at(int dir_fd, const std::string& name, const std::filesystem::path& path) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno != ENOENT) {
    throw_path_error("open directory", dir_fd, name, path, errno);
  }
  return fd;
}

Fd make_directory_at(int dir_fd, const std::string& name, const std::filesystem::path& path) {
  if (Fd existing = open_directory_at(dir_fd, name, path); existing.valid()) {
    return existing;  // the usual case, in one call
  }
  if (::mkdirat(dir_fd, name.c_str(), 0700) == 0) {
    // The new entry must outlast a power cut before anyone is told it exists.
    fsync_fd(dir_fd, path.parent_path());
  } else if (errno != EEXIST) {
    if (errno == ENOENT) {
      return Fd();  // the parent is gone
    }
    throw_errno("create directory", path, errno);
  }
  return open_directory_at(dir_fd, name, path);
}

Fd open_file_at(int dir_fd, const std::string& name, int flags, const std::filesystem::path& path,
                mode_t mode) {
  Fd fd;
  do {
    fd = Fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid() && errno != ENOENT) {
    throw_path_error((flags & O_CREAT) != 0 ? "create" : "open", dir_fd, name, path, errno);
  }
  return fd;
}

std::string read_regular_file_at(int dir_fd, const std::string& name,
                                 const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd = open_file_at(dir_fd, name, O_RDONLY | O_NONBLOCK, path);
  if (!fd.valid()) {
    throw_errno("open", path, ENOENT);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    throw_errno("inspect", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "cannot read " + path.string() + ": not a regular file");
  }
  return read_all(fd.get(), path);
}

std::optional<struct stat> stat_at(int dir_fd, const std::string& name,
                                   const std::filesystem::path& path) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return st;
  }
  if (errno != ENOENT) {
    throw_errno("inspect", path, errno);  // not knowing is no proof of absence
  }
  return std::nullopt;
}

bool is_regular_file_at(int dir_fd, const std::string& name, const std::filesystem::path& path) {
  std::optional<struct stat> st = stat_at(dir_fd, name, path);
  return st && S_ISREG(st->st_mode);
}

bool exists_at(int dir_fd, const std::string& name, const std::filesystem::path& path) {
  return stat_at(dir_fd, name, path).has_value();
}

void fsync_fd(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) {
    throw_errno("sync", path, errno);
  }
}

void lock_fd(int fd, int operation, const std::filesystem::path& path) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) {
      throw_errno("lock", path, errno);
    }
  }
}

namespace {

// Writes, syncs and renames the temp file into place; the directory is left
// unsynced.
void rename_into_place(int dir_fd, const std::string& name, std::string_view bytes,
                       const std::filesystem::path& path, mode_t mode) {
  std::string temp = name + ".tmp-" + random_suffix();
  std::filesystem::path temp_path = path;
  temp_path += ".tmp";
  Fd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    throw_errno("create", temp_path, errno);
  }
  try {
    lock_fd(fd.get(), LOCK_EX, temp_path);
    if (::fchmod(fd.get(), mode) != 0) {  // the umask must not narrow a mode we keep
      throw_errno("set the mode of", temp_path, errno);
    }
    write_all(fd.get(), bytes, temp_path);
    fsync_fd(fd.get(), temp_path);
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      throw_errno("rename into", path, errno);
    }
  } catch (...) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    throw;
  }
}

}  // namespace

void write_file_atomically_at(int dir_fd, const std::string& name, std::string_view bytes,
                              const std::filesystem::path& path, mode_t mode) {
  rename_into_place(dir_fd, name, bytes, path, mode);
  fsync_fd(dir_fd, path.parent_path());
}

std::string replace_file_atomically_at(int dir_fd, const std::string& name, std::string_view bytes,
                                       const std::filesystem::path& path, mode_t mode) {
  rename_into_place(dir_fd, name, bytes, path, mode);
  try {
    fsync_fd(dir_fd, path.parent_path());
  } catch (const std::system_error& error) {
    return error.what();
  }
  return {};
}

std::size_t remove_orphaned_at(int dir_fd, const std::string& prefix, const std::string& infix,
                               const std::filesystem::path& dir_path) {
  std::size_t removed = 0;
  for (const std::string& name : directory_entries(dir_fd, dir_path)) {
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        name.find(infix, prefix.size()) == std::string::npos) {
      continue;
    }
    Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ELOOP && ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
        ++removed;  // a link has no business here
      }
      continue;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

void remove_tree_at(int dir_fd, const std::string& name, const std::filesystem::path& path) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
    return;
  }
  if (errno != EISDIR && errno != EPERM) {
    throw_errno("remove", path, errno);
  }
  Fd dir = open_directory_at(dir_fd, name, path);
  if (dir.valid()) {
    for (const std::string& entry : directory_entries(dir.get(), path)) {
      remove_tree_at(dir.get(), entry, path / entry);
    }
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throw_errno("remove", path, errno);
  }
}

namespace {

// Room for about as many names as the directory's size suggests, so that a
// listing of thousands does not copy itself while it grows. Capacity that is
// never filled is never touched, so a guess on the high side costs no
// memory; a wrong one costs only the growth it would have had anyway.
std::size_t likely_entry_count(int dir_fd) {
  // Bytes per entry: about 20 (tmpfs) to 40 (ext4, a message's name).
  constexpr std::size_t kSmallestEntryBytes = 16;
  constexpr std::size_t kMostReserved = 1 << 20;
  struct stat st;
  if (::fstat(dir_fd, &st) != 0 || st.st_size <= 0) {
    return 0;
  }
  return std::min(static_cast<std::size_t>(st.st_size) / kSmallestEntryBytes, kMostReserved);
}

}  // namespace

std::vector<std::string> directory_entries(int dir_fd, const std::filesystem::path& path) {
  // fdopendir takes over the descriptor it is given, so it gets its own.
  int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) {
    if (errno == ENOENT) {
      return {};  // removed meanwhile
    }
    throw_errno("read", path, errno);
  }
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    int error = errno;
    ::close(copy);
    throw_errno("read", path, error);
  }
  std::vector<std::string> names;
  names.reserve(likely_entry_count(copy));
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  int error = errno;
  ::closedir(stream);
  if (error != 0) {
    throw_errno("read", path, error);
  }
  return names;
}

std::string random_suffix() {
  unsigned char bytes[8];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot get random bytes");
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vesk
