/*
 * Runs flock_held on made-up tables, so that device, inode and visibility can vary without real
 * locks or mounts.
 */
#include "lock_table.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(LockTable, AHoldIsMatchedByDeviceAndInode) {
  const std::string_view table =
      "1: FLOCK  ADVISORY  WRITE 10 00:2a:216 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 11 fe:00:99 0 EOF\n"
      "3: POSIX  ADVISORY  WRITE 12 fe:00:77 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 13 fe:00:555 0 EOF\n";
  // Inode 216 is listed under 00:2a. Asked for under 00:2b, it gives false when the device is
  // exact and nothing when it is not.
  const struct {
    const char* name;
    LockedFile file;
    bool visible;
    std::optional<bool> held;
  } cases[] = {
      {"held on this device", {0xfe, 0, 555, true}, true, true},
      {"the same inode on another device", {0x00, 0x2b, 216, true}, true, false},
      {"the same inode, the device maybe shown otherwise",
       {0x00, 0x2b, 216, false},
       true,
       std::nullopt},
      {"only waited for", {0xfe, 0, 99, true}, true, false},
      {"a POSIX lock is no poll's", {0xfe, 0, 77, true}, true, false},
      {"nothing, with owners out of sight", {0xfe, 0, 1, true}, false, std::nullopt},
      {"held, with owners out of sight", {0x00, 0x2a, 216, true}, false, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(flock_held(table, each.file, each.visible), each.held);
  }
}

// "zz" is no hexadecimal number, so the first line is dropped although its inode is 216; the
// others have too few words. With all owners visible that means false, not nothing.
TEST(LockTable, LinesItCannotReadMatchNothing) {
  EXPECT_EQ(flock_held("1: FLOCK  ADVISORY  WRITE 10 zz:2a:216 0 EOF\nFLOCK\n\n",
                       {0, 0x2a, 216, true}, true),
            false);
}

}  // namespace
}  // namespace vesk
