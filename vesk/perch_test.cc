/*
 * Tests perches as real directories below a temporary home: what creating one leaves on disk, what
 * retiring one removes, and which names are listed as ids. Each test builds its own root, so none
 * depends on another. The removal tests place files and links next to the perch to show that
 * nothing beyond it is touched.
 */
#include "perch.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "files.h"
#include "retirement.h"
#include "state_test_util.h"
#include "temp_dir_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself, not its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so a comparison with 0700 also proves that those are clear.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Perch, CreateLaysOutAPrivateCompletePerch) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  Perch perch(root, "alpha");
  EXPECT_FALSE(perch.is_set_up());
  create_perch(perch, new_perch_record("alpha", 4321));
  EXPECT_TRUE(perch.is_set_up());
  EXPECT_EQ(perch.dir(), root / "veskery" / "alpha");
  for (const fs::path& dir : {root, root / "veskery", perch.dir(), perch.inbox_dir()}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  for (const fs::path& file : {perch.info_file(), perch.ready_file()}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  PerchRecord record = read_perch_record(perch.info_file());
  EXPECT_EQ(record.vesk_id, "alpha");
  EXPECT_EQ(record.pid, 4321);
  EXPECT_EQ(record.state, "listener");
  // "YYYY-MM-DDTHH:MM:SSZ" has 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(record.started.size(), 20u) << record.started;
}

TEST(Perch, RemoveTouchesNothingOutsideItsDirectory) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  Perch doomed(root, "doomed");
  // The name begins with "doomed", so a removal that matched by prefix would take this perch too.
  Perch neighbour(root, "doomed2");
  create_perch(doomed, new_perch_record("doomed", 1));
  create_perch(neighbour, new_perch_record("doomed2", 1));
  fs::path outside = home.path() / "keep";
  fs::create_directory(outside);
  std::ofstream(outside / "ready") << "x";
  // A removal that followed this link would delete outside/ready, which is checked below.
  fs::create_directory_symlink(outside, doomed.dir() / "link");

  EXPECT_EQ(retire_perch(doomed).outcome, Retirement::Retired);
  EXPECT_FALSE(fs::exists(doomed.dir()));
  EXPECT_TRUE(neighbour.is_set_up());
  EXPECT_TRUE(fs::exists(outside / "ready"));
  EXPECT_EQ(retire_perch(doomed).outcome, Retirement::Missing);
}

TEST(Perch, RemoveOfALinkedPerchRemovesOnlyTheLink) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  fs::path outside = home.path() / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "ready") << "";
  fs::create_directories(root / "veskery");
  fs::create_directory_symlink(outside, root / "veskery" / "linked");
  EXPECT_EQ(retire_perch(Perch(root, "linked")).outcome, Retirement::Retired);
  EXPECT_TRUE(fs::exists(outside / "ready"));
  // symlink_status looks at the link itself, where a plain exists(path) would follow it to the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "veskery" / "linked")));
}

TEST(Perch, IdsAreSortedAndForeignNamesSkipped) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  // A root that does not exist yet gives an empty list, not an error.
  EXPECT_TRUE(perch_ids(root).empty());
  // Made out of order to show the sorting. ".hidden" and "-dash" are directories whose names are
  // not valid ids, while "plainfile" below has a valid name but is no directory.
  for (const char* name : {"b", "a", ".hidden", "-dash", "c"}) {
    fs::create_directories(root / "veskery" / name);
  }
  std::ofstream(root / "veskery" / "plainfile") << "";
  EXPECT_EQ(perch_ids(root), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace vesk
