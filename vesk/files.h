// File helpers with the durability rules vesk relies on: private modes
// (directories 0700, files 0600), complete writes, and atomic replacement
// that survives a crash at any point.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "fd.h"

namespace vesk {

// Throws std::system_error whose text names `path` and the system's reason.
[[noreturn]] void throw_errno(const std::string& action, const std::filesystem::path& path,
                              int error);

// Writes every byte, retrying after EINTR and partial writes.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path_for_errors);

// The whole content of a regular file; anything else is refused unopened
// for reading.
std::string read_file(const std::filesystem::path& path);

// An open directory, for *at() calls and fsync.
Fd open_directory(const std::filesystem::path& dir);

// Makes a directory entry (created, renamed or removed) survive a crash.
void fsync_directory(const std::filesystem::path& dir);

// Creates `dir` with mode 0700 unless it exists. Returns true if it made it.
bool make_private_directory(const std::filesystem::path& dir);

// Creates `dir` and its missing parents, each new one with mode 0700.
void make_private_directories(const std::filesystem::path& dir);

// ---- Inside the state directory: relative to open directories, never
// through a symbolic link. `path` arguments only name the file in errors.

// Like throw_errno, but a link found where a file or directory of ours
// belongs is refused with a UserError that says so.
[[noreturn]] void throw_path_error(const std::string& action, int dir_fd, const std::string& name,
                                   const std::filesystem::path& path, int error);

// Opens `name` in `dir_fd` as a directory. An empty Fd when it does not
// exist; throws for a link or anything but a directory.
Fd open_directory_at(int dir_fd, const std::string& name, const std::filesystem::path& path);

// Creates `name` in `dir_fd` (mode 0700) unless it exists, syncing `dir_fd`
// when it made it, then opens it as open_directory_at does. An empty Fd when
// `dir_fd` itself was removed.
Fd make_directory_at(int dir_fd, const std::string& name, const std::filesystem::path& path);

// open(2) of `name` in `dir_fd` with O_NOFOLLOW | O_CLOEXEC added; throws
// for a link. An empty Fd for ENOENT.
Fd open_file_at(int dir_fd, const std::string& name, int flags, const std::filesystem::path& path,
                mode_t mode = 0600);

// The whole content of the regular file `name`; throws for anything else
// (a FIFO is refused without blocking on it).
std::string read_regular_file_at(int dir_fd, const std::string& name,
                                 const std::filesystem::path& path);

// lstat of `name` in `dir_fd`: empty only when it does not exist (ENOENT);
// any other error throws, since it proves nothing about the file.
std::optional<struct stat> stat_at(int dir_fd, const std::string& name,
                                   const std::filesystem::path& path);

// True when `name` in `dir_fd` is a regular file (not a link to one).
bool is_regular_file_at(int dir_fd, const std::string& name, const std::filesystem::path& path);

// True when `name` in `dir_fd` exists in any form, links included.
bool exists_at(int dir_fd, const std::string& name, const std::filesystem::path& path);

void fsync_fd(int fd, const std::filesystem::path& path);

// Takes an flock, retrying after EINTR.
void lock_fd(int fd, int operation, const std::filesystem::path& path);

// write_file_atomically for `name` in `dir_fd`. The temp file,
// "<name>.tmp-<random>", is locked while it is written, so a sweep can tell
// an orphan of a killed writer from a live one (see remove_orphaned_at).
void write_file_atomically_at(int dir_fd, const std::string& name, std::string_view bytes,
                              const std::filesystem::path& path, mode_t mode = 0600);
// The same, for a caller that must tell "not replaced" from "replaced but not
// synced": it throws only while the old file still stands, and returns why
// the directory could not be synced once the new one is in place (empty
// when it was).
[[nodiscard]] std::string replace_file_atomically_at(int dir_fd, const std::string& name,
                                                     std::string_view bytes,
                                                     const std::filesystem::path& path,
                                                     mode_t mode = 0600);

// Removes the files in `dir_fd` whose names start with `prefix` and contain
// `infix`, unless their writer still holds their lock. Links are removed
// without being followed. Returns how many went.
std::size_t remove_orphaned_at(int dir_fd, const std::string& prefix, const std::string& infix,
                               const std::filesystem::path& dir_path);

// Removes `name` in `dir_fd` and everything under it, never following a link.
// Throws when something could not be removed.
void remove_tree_at(int dir_fd, const std::string& name, const std::filesystem::path& path);

// Names in the open directory `dir_fd` (not . and ..), unsorted.
std::vector<std::string> directory_entries(int dir_fd, const std::filesystem::path& path);

// A short random hex string for unique file names.
std::string random_suffix();

bool path_exists(const std::filesystem::path& path);

}  // namespace vesk
