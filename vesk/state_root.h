// Where vesk keeps its state. Every command resolves this first, so one
// home's perches are never seen from another home.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
// group-writable directory is accepted only when its group is the process's
// group and /etc/group and /etc/passwd show no account but this user in it
// (the per-user groups of a umask 002 system). For the state root,
// veskery/, a perch and each of its subdirectories. A POSIX access ACL that
// lets a named user (other than `owner`) or a named group write is refused
// too, since then the group bits are only its mask.
void require_private_directory(int fd, const std::filesystem::path& path);

// Why the kernel-form access ACL `acl` (the system.posix_acl_access
// attribute) lets someone other than `owner` write; nothing when it does not.
std::optional<std::string> acl_lets_others_write(std::string_view acl, uid_t owner);

// Why group `gid` may hold an account other than `uid`, judged from the
// texts of /etc/group and /etc/passwd: another member, another account with
// it as primary group, no line for it, or a line that cannot be read. Empty
// when the files show no one but `uid` in it. Names are matched to `uid`
// through the passwd text; the name service is never asked (vesk links
// statically), so accounts it alone knows are not seen.
std::optional<std::string> reason_group_is_shared(gid_t gid, uid_t uid, std::string_view group_text,
                                                  std::string_view passwd_text);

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
