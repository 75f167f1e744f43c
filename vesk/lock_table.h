// Who holds an flock, as the kernel's table of locks (/proc/locks) shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

// A file as /proc/locks names it: the device of its file system's
// superblock and its inode number.
struct LockedFile {
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;
  // The device is that of the superblock, as the table shows it; when it is
  // only what stat() gave, some file systems show another one there.
  bool device_exact = true;
};

// Whether `table`, the text of /proc/locks, shows an flock held (not only
// waited for) on `file`. Nothing when it cannot tell: the inode matches but
// a device that is not exact does not, or, when `owners_all_visible` is
// false (a pid namespace below the first, whose table leaves out the locks
// of processes outside it), nothing matched.
std::optional<bool> flock_held(std::string_view table, const LockedFile& file,
                               bool owners_all_visible);

// The same for the open file `fd`, read from this process's /proc/locks;
// nothing when /proc cannot tell.
std::optional<bool> flock_held_on(int fd);

}  // namespace vesk
