#include "state_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "files.h"
#include "user_error.h"

namespace vesk {

namespace {

bool is_set(const char* value) {
  return value != nullptr && value[0] != '\0';
}

// The kernel's form of a POSIX access ACL (system.posix_acl_access): a
// version, then entries of a tag, permissions and an id, little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclNamedUser = 0x02;
constexpr std::uint16_t kAclNamedGroup = 0x08;
constexpr std::uint16_t kAclWrite = 0x02;
constexpr std::size_t kAclHeaderBytes = 4;
constexpr std::size_t kAclEntryBytes = 8;

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

}  // namespace

std::optional<std::string> acl_lets_others_write(std::string_view acl, uid_t owner) {
  if (acl.size() < kAclHeaderBytes || (acl.size() - kAclHeaderBytes) % kAclEntryBytes != 0 ||
      little_endian(acl, 0, 4) != kAclVersion) {
    return "its access control list cannot be read";
  }
  for (std::size_t at = kAclHeaderBytes; at < acl.size(); at += kAclEntryBytes) {
    const std::uint32_t tag = little_endian(acl, at, 2);
    const std::uint32_t permissions = little_endian(acl, at + 2, 2);
    const std::uint32_t id = little_endian(acl, at + 4, 4);
    if ((permissions & kAclWrite) == 0) {
      continue;
    }
    if (tag == kAclNamedUser && id != owner) {
      return "its access control list lets uid " + std::to_string(id) + " write to it";
    }
    if (tag == kAclNamedGroup) {
      return "its access control list lets gid " + std::to_string(id) + " write to it";
    }
  }
  return std::nullopt;
}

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

namespace {

// One line of /etc/passwd or /etc/group, split at ':'.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) {
      return fields;
    }
    line.remove_prefix(colon + 1);
  }
}

// Decimal digits only: "12x", "-1" and "" are not ids.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Calls `each(line, number)` for every line that holds an entry: blank and
// comment lines are skipped.
template <typename Each>
void for_each_entry(std::string_view text, Each each) {
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line[0] != '#') {
      each(line, number);
    }
  }
}

struct Account {
  std::string_view name;
  std::uint32_t uid;
  std::uint32_t gid;
};

std::string unreadable_line(const char* file, std::size_t number) {
  return "line " + std::to_string(number) + " of " + file +
         " cannot be read as an entry, so the group cannot be shown to be yours alone";
}

std::optional<std::string> read_system_file(const char* path, std::string& text) {
  try {
    text = read_file(path);
    return std::nullopt;
  } catch (const std::system_error& error) {
    return std::string(path) + " cannot be read (" + error.code().message() +
           "), so the group cannot be shown to be yours alone";
  }
}

}  // namespace

std::optional<std::string> reason_group_is_shared(gid_t gid, uid_t uid, std::string_view group_text,
                                                  std::string_view passwd_text) {
  // An entry this parser cannot read may be a member it would miss, and
  // "+" or "-" lines pull in entries from elsewhere: either way nothing is
  // proven.
  std::optional<std::string> reason;
  std::vector<Account> accounts;
  for_each_entry(passwd_text, [&](std::string_view line, std::size_t number) {
    std::vector<std::string_view> fields = fields_of(line);
    std::optional<std::uint32_t> account_uid;
    std::optional<std::uint32_t> account_gid;
    if (fields.size() == 7 && line[0] != '+' && line[0] != '-') {
      account_uid = parse_id(fields[2]);
      account_gid = parse_id(fields[3]);
    }
    if (!account_uid || !account_gid || fields[0].empty()) {
      if (!reason) {
        reason = unreadable_line("/etc/passwd", number);
      }
      return;
    }
    accounts.push_back({fields[0], *account_uid, *account_gid});
  });
  if (reason) {
    return reason;
  }
  // A name counts as this user only when every account of that name is.
  auto is_own_name = [&](std::string_view name) {
    bool seen = false;
    for (const Account& account : accounts) {
      if (account.name == name) {
        if (account.uid != uid) {
          return false;
        }
        seen = true;
      }
    }
    return seen;
  };

  bool listed = false;
  for_each_entry(group_text, [&](std::string_view line, std::size_t number) {
    if (reason) {
      return;
    }
    std::vector<std::string_view> fields = fields_of(line);
    std::optional<std::uint32_t> group_gid;
    if (fields.size() == 4 && line[0] != '+' && line[0] != '-') {
      group_gid = parse_id(fields[2]);
    }
    if (!group_gid || fields[0].empty()) {
      reason = unreadable_line("/etc/group", number);
      return;
    }
    if (*group_gid != gid) {
      return;
    }
    listed = true;
    std::string_view members = fields[3];
    while (!members.empty() && !reason) {
      std::size_t comma = members.find(',');
      std::string_view member = members.substr(0, comma);
      members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
      if (!member.empty() && !is_own_name(member)) {
        reason = "user " + std::string(member) + " is a member of group " + std::string(fields[0]) +
                 " (gid " + std::to_string(gid) + ")";
      }
    }
  });
  if (reason) {
    return reason;
  }
  if (!listed) {
    return "gid " + std::to_string(gid) +
           " is not in /etc/group, so the group cannot be shown to be yours alone";
  }
  for (const Account& account : accounts) {
    if (account.gid == gid && account.uid != uid) {
      return "account " + std::string(account.name) + " has gid " + std::to_string(gid) +
             " as its primary group";
    }
  }
  return std::nullopt;
}

void require_private_directory(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    throw_errno("inspect", path, errno);
  }
  std::string refusal = "refusing to use the state directory " + path.string() + ": ";
  static const uid_t me = ::geteuid();  // asked once: every command checks several directories
  if (st.st_uid != me) {
    throw UserError(refusal + "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    throw UserError(refusal + "others may write to it; make it private with: chmod go-w " +
                    path.string());
  }
  if ((st.st_mode & S_IWGRP) == 0) {
    return;  // with an access control list these bits are its mask: no one else writes
  }
  // Where an access control list names users or groups, the group bits are
  // its mask, and say nothing about who is in the group: the list itself must
  // let no one else write.
  char acl[4096];
  const ssize_t acl_size = ::fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (acl_size < 0 && errno != ENODATA && errno != ENOTSUP) {
    throw_errno("read the access control list of", path, errno == ERANGE ? E2BIG : errno);
  }
  if (acl_size >= 0) {
    if (std::optional<std::string> reason =
            acl_lets_others_write(std::string_view(acl, static_cast<std::size_t>(acl_size)), me)) {
      throw UserError(refusal + *reason + "; make it private with: setfacl -b " + path.string() +
                      " && chmod go-w " + path.string());
    }
  }
  // Only here are the account files read: a private mode, the usual case,
  // costs nothing.
  std::optional<std::string> reason;
  if (st.st_gid != ::getegid()) {
    reason = "gid " + std::to_string(st.st_gid) + " is not your group";
  } else {
    std::string group_text;
    std::string passwd_text;
    reason = read_system_file("/etc/group", group_text);
    if (!reason) {
      reason = read_system_file("/etc/passwd", passwd_text);
    }
    if (!reason) {
      reason = reason_group_is_shared(st.st_gid, st.st_uid, group_text, passwd_text);
    }
  }
  if (reason) {
    throw UserError(refusal + "its group may write to it, and " + *reason +
                    "; make it private with: chmod g-w " + path.string());
  }
}

namespace {

// The state root, opened without following a link in its last component.
Fd open_root(const std::filesystem::path& root, bool create) {
  // With a trailing slash the kernel follows a link in the last component,
  // O_NOFOLLOW or not.
  std::filesystem::path bare = root.has_filename() ? root : root.parent_path();
  if (create) {
    // A dangling link would otherwise fail as "not a directory": refused
    // here as the open below refuses a link to a directory.
    struct stat st;
    if (::lstat(bare.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw_path_error("open directory", AT_FDCWD, bare.string(), root, ELOOP);
    }
    make_private_directories(bare);
  }
  Fd fd(::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno != ENOENT) {
    throw_path_error("open directory", AT_FDCWD, bare.string(), root, errno);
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
