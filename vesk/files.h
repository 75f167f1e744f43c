// File helpers with the durability rules vesk relies on: private modes
// (directories 0700, files 0600), complete writes, and atomic replacement
// that survives a crash at any point.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "fd.h"

namespace vesk {

// Throws std::system_error whose text names `path` and the system's reason.
[[noreturn]] void throw_errno(const std::string& action, const std::filesystem::path& path,
                              int error);

// Writes every byte, retrying after EINTR and partial writes.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path_for_errors);

// The whole content of a regular file.
std::string read_file(const std::filesystem::path& path);
// The same for `name` inside the open directory `dir_fd`, which spares the
// path walk when many files of one directory are read; `path` is for errors.
std::string read_file_at(int dir_fd, const std::filesystem::path& name,
                         const std::filesystem::path& path);

// An open directory, for *at() calls and fsync.
Fd open_directory(const std::filesystem::path& dir);

// Makes a directory entry (created, renamed or removed) survive a crash.
void fsync_directory(const std::filesystem::path& dir);

// Creates `dir` with mode 0700 unless it exists. Returns true if it made it.
bool make_private_directory(const std::filesystem::path& dir);

// Creates `dir` and its missing parents, each new one with mode 0700.
void make_private_directories(const std::filesystem::path& dir);

// Creates an empty 0600 file (kept if it exists), synced with its directory.
void touch_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that readers see the old or the new content,
// never a mix: temp file in the same directory, fsync, rename, fsync directory.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// A short random hex string for unique file names.
std::string random_suffix();

bool path_exists(const std::filesystem::path& path);

}  // namespace vesk
