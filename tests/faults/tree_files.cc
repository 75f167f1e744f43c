/*
 * Reads a directory tree from disk into a flat list of entries and writes such a list of nodes
 * back as real files. Both directions rely on parents coming before their children: take_directory
 * emits them that way, and write_tree creates nodes front to back, then sets directory modes back
 * to front. Failures end in exceptions, so a tree may be left half written.
 */
#include "faults/tree_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "faults/crash_states.h"

namespace faults {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Uses lstat, so a symbolic link is reported as itself and never followed.
struct stat status_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    fail("cannot stat", path);
  }
  return status;
}

std::string read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    fail("cannot read", path);
  }
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Symbolic links, sockets, pipes and devices are left out: a home the tool
// made holds none, and what one names lies outside the tree.
void take_directory(const fs::path& root, const std::string& relative,
                    std::vector<TreeSnapshot::Entry>& entries) {
  const fs::path here = relative.empty() ? root : root / relative;
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(here)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes equal trees give equal lists.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const struct stat status = status_of(root / path);
    const unsigned mode = status.st_mode & 07777;
    if (S_ISDIR(status.st_mode)) {
      // Pushed before descending, so "a" comes ahead of "a/x". The inode number is kept so that
      // hard links can be recognised later.
      entries.push_back({path, true, mode, status.st_ino, ""});
      take_directory(root, path, entries);
    } else if (S_ISREG(status.st_mode)) {
      entries.push_back({path, false, mode, status.st_ino, read_whole(root / path)});
    }
  }
}

void make_writable(const fs::path& path) {
  // Errors are dropped here; if the directory stays closed, the listing or removal that follows
  // throws.
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
}

// Directories without write or search permission are opened up first, so
// that a state with mode 0500 somewhere can still be cleared away.
void empty_directory(const fs::path& root) {
  // The names are collected first, because removing entries during iteration leaves it unspecified
  // whether the iterator notices.
  std::vector<fs::path> children;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    children.push_back(entry.path());
  }
  for (const fs::path& child : children) {
    // symlink_status does not follow links, so a link to a directory is removed itself and its
    // target is left alone.
    if (fs::is_directory(fs::symlink_status(child))) {
      make_writable(child);
      empty_directory(child);
    }
    fs::remove(child);
  }
}

void write_file(const fs::path& path, const std::string& content, unsigned mode) {
  // O_EXCL makes an existing path an error, so a node listed twice cannot silently overwrite the
  // first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("cannot create", path);
  }
  std::size_t written = 0;
  // write may accept only part of the data, so the loop goes on from the count reached and retries
  // when a signal interrupts it.
  while (written < content.size()) {
    const ssize_t step = ::write(fd, content.data() + written, content.size() - written);
    if (step < 0 && errno == EINTR) {
      continue;
    }
    if (step < 0) {
      ::close(fd);
      fail("cannot write", path);
    }
    written += static_cast<std::size_t>(step);
  }
  // The mode is set through the descriptor because the umask would trim one given to open, and
  // after writing because a write can clear set-id bits.
  const bool moded = ::fchmod(fd, mode) == 0;
  ::close(fd);
  if (!moded) {
    fail("cannot chmod", path);
  }
}

}  // namespace

TreeSnapshot TreeSnapshot::take(const fs::path& root) {
  const struct stat status = status_of(root);
  if (!S_ISDIR(status.st_mode)) {
    throw std::runtime_error("not a directory: " + root.string());
  }
  TreeSnapshot snapshot;
  // The root goes first with an empty path, which is how load_snapshot recognises it.
  snapshot.entries_.push_back({"", true, status.st_mode & 07777u, status.st_ino, ""});
  take_directory(root, "", snapshot.entries_);
  return snapshot;
}

void write_tree(const std::vector<StateNode>& nodes, const fs::path& root) {
  make_writable(root);
  empty_directory(root);
  for (const StateNode& node : nodes) {
    const fs::path path = node.path.empty() ? root : root / node.path;
    if (node.directory) {
      // The root already exists and is skipped. Others start as 0700 so that they can be filled
      // whatever their final mode.
      if (!node.path.empty() && ::mkdir(path.c_str(), 0700) != 0) {
        fail("cannot make", path);
      }
    } else if (node.content) {
      write_file(path, *node.content, node.mode);
    } else {
      // The node named by link_of must come earlier in the list, since a hard link needs an
      // existing file. The mode belongs to the shared inode and is not set again.
      fs::create_hard_link(root / node.link_of, path);
    }
  }
  // Directory modes last, deepest first: a read-only one must be filled before.
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    const fs::path path = node->path.empty() ? root : root / node->path;
    if (node->directory && ::chmod(path.c_str(), node->mode) != 0) {
      fail("cannot chmod", path);
    }
  }
}

}  // namespace faults
