#include "files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

std::string read_file(const std::filesystem::path& path) {
  return read_file_at(AT_FDCWD, path, path);
}

std::string read_file_at(int dir_fd, const std::filesystem::path& name,
                         const std::filesystem::path& path) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw_errno("open", path, errno);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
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

void touch_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    throw_errno("create", path, errno);
  }
  if (::fsync(fd.get()) != 0) {
    throw_errno("sync", path, errno);
  }
  fsync_directory(path.parent_path());
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + random_suffix();
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    throw_errno("create", temp, errno);
  }
  try {
    write_all(fd.get(), bytes, temp);
    if (::fsync(fd.get()) != 0) {
      throw_errno("sync", temp, errno);
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      throw_errno("rename into", path, errno);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  fsync_directory(path.parent_path());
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
