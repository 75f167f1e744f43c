// Where vesk keeps its state. Every command resolves this first, so one
// home's perches are never seen from another home.
#pragma once

#include <filesystem>

#include "fd.h"

namespace vesk {

// $NBX_HOME when set and non-empty, else $HOME/.nbx. Arguments are the raw
// environment values (null when unset). Throws UserError when neither is usable.
std::filesystem::path state_root_from(const char* nbx_home, const char* home);

// state_root_from() applied to this process's environment.
std::filesystem::path state_root();

// The directory holding one subdirectory per perch.
std::filesystem::path veskery_dir(const std::filesystem::path& root);

// Throws UserError naming `path` unless the open directory `fd` belongs to
// this user and no one else may write to it, as ssh asks of ~/.ssh: anyone
// who can write to a state directory can read, forge or drop messages. A
// group-writable directory is accepted when the group is the user's own
// primary group (the per-user groups of a umask 002 system).
void require_private_directory(int fd, const std::filesystem::path& path);

// The state root and veskery/, open and checked with
// require_private_directory. Neither is ever reached through a link.
struct StateDirectories {
  std::filesystem::path root;
  Fd root_fd;
  Fd veskery_fd;  // empty when there is none yet and none was to be made
};

// Opens the state directories of `root`; with `create`, makes the missing
// ones (mode 0700) first.
StateDirectories open_state_directories(const std::filesystem::path& root, bool create);

}  // namespace vesk
