// The state directory as an attacker or a crash may leave it: planted links,
// directories others may write to, twins and FIFOs among the messages, no
// room for a sender's record, leftovers of killed writers, and the host's
// own form of the live list. The tool follows no link, loses no message and
// leaves the host's file as it found it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "child_test_util.h"
#include "files.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A link planted where the tool keeps its own file or directory. The tool
// must refuse it with one clear line and create nothing where it points.
TEST(StateSafety, PlantedLinksAreNeverFollowed) {
  struct Case {
    const char* name;
    const char* link;  // relative to the home
    bool dangling;     // a link to a file that does not exist yet
    std::vector<std::string> command;
    int exit_code;
  };
  const Case cases[] = {
      {"perch dir for setup", ".nbx/veskery/alpha", false, {"setup", "alpha"}, 1},
      {"perch dir for deliver", ".nbx/veskery/alpha", false, {"deliver", "alpha", "x"}, 1},
      {"perch dir for poll", ".nbx/veskery/alpha", false, {"poll", "alpha"}, 1},
      {"veskery", ".nbx/veskery", false, {"setup", "alpha"}, 1},
      {"mailbox.lock", ".nbx/veskery/a/mailbox.lock", true, {"deliver", "a", "x"}, 1},
      {"poll.lock", ".nbx/veskery/a/poll.lock", true, {"poll", "a"}, 1},
      {"ready", ".nbx/veskery/a/ready", true, {"setup", "a"}, 1},
      {"inbox", ".nbx/veskery/a/inbox", false, {"deliver", "a", "x"}, 1},
      {"live list lock",
       ".claude/LIVE_AGENT_IDS.json.lock",
       true,
       {"live", "commune", "a", "--as", "a"},
       1},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    VeskHome home;
    home.run({"setup", "a"});
    fs::path outside = home.path() / "elsewhere";
    fs::create_directories(outside);
    fs::path link = home.path() / each.link;
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    if (each.dangling) {
      fs::create_symlink(outside / "planted", link);
    } else {
      fs::create_directory_symlink(outside, link);
    }

    proc::Output out = home.run(each.command, "body\n");
    EXPECT_EQ(out.status.code, each.exit_code) << out.standard_error;
    EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "symbolic link")) << out.standard_error;
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written through the link";
  }
}

// A sender's record is best effort: a planted link there costs a note, the
// message is handed over, and nothing is created through the link.
TEST(StateSafety, PlantedSenderLinkDoesNotStopTheHandOver) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"deliver", "a", "x"}, "hi\n");
  fs::create_directories(home.perch_dir("a") / "senders");
  fs::create_symlink(home.path() / "planted", home.perch_dir("a") / "senders" / "x");
  proc::Output out = home.run({"poll", "a"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_EQ(parse_frames(out.standard_output).size(), 1u);
  EXPECT_FALSE(fs::exists(home.path() / "planted"));
}

// Anyone who can write to a state directory can forge or drop messages, so
// such a directory is refused, as is one of another user.
TEST(StateSafety, StateDirectoriesOthersMayWriteToAreRefused) {
  struct Case {
    const char* name;
    const char* dir;  // relative to the home
    mode_t mode;
    bool other_owner;
  };
  const Case cases[] = {
      {"world-writable state root", ".nbx", 0777, false},
      {"world-writable veskery", ".nbx/veskery", 0777, false},
      {"veskery writable by another group", ".nbx/veskery", 0770, false},
      {"perch writable by all", ".nbx/veskery/a", 0757, false},
      {"veskery of another user", ".nbx/veskery", 0700, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    if (each.other_owner && ::geteuid() != 0) {
      continue;  // only root can give a directory away
    }
    VeskHome home;
    home.run({"setup", "a"});
    fs::path dir = home.path() / each.dir;
    ASSERT_EQ(::chmod(dir.c_str(), each.mode), 0);
    if (each.mode == 0770) {
      // Writable by a group that is not the user's own ("nogroup").
      if (::geteuid() != 0) {
        continue;
      }
      ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), 65534), 0);
    }
    if (each.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    }
    proc::Output out = home.run({"deliver", "a", "x"}, "secret\n");
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, dir.string())) << out.standard_error;
    EXPECT_EQ(messages_in(home.perch_dir("a") / "inbox"), 0u);
  }
}

// The state a crash leaves between the link and the unlink of a move: one
// message under its name in both inbox/ and claim/. It is handed over once,
// and the poll neither spins nor stops answering signals.
TEST(StateSafety, MessageTwinsAreHandedOverOnce) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"deliver", "a", "x"}, "once\n");
  fs::path inbox = home.perch_dir("a") / "inbox";
  fs::path claim = home.perch_dir("a") / "claim";
  fs::create_directories(claim);
  std::string name = list_messages(inbox).front().file_name;
  fs::create_hard_link(inbox / name, claim / name);

  proc::Output out = home.run({"poll", "a"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "once\n");
  EXPECT_EQ(messages_in(inbox) + files_in(claim), 0u);
}

// Anything in the inbox that is not a regular file is set aside unopened: a
// FIFO would otherwise block the poll in open() for good.
TEST(StateSafety, ThingsThatAreNotFilesAreSetAsideUnopened) {
  VeskHome home;
  home.run({"setup", "a"});
  fs::path inbox = home.perch_dir("a") / "inbox";
  std::string fifo = "00000000000000000001.n.x";
  ASSERT_EQ(::mkfifo((inbox / fifo).c_str(), 0600), 0);
  fs::create_directory(inbox / "00000000000000000002.n.x");
  fs::create_symlink("/etc/passwd", inbox / "00000000000000000003.n.x");
  home.run({"deliver", "a", "x"}, "real\n");

  proc::Output out = home.run({"poll", "a"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "real\n");
  EXPECT_EQ(files_in(home.perch_dir("a") / "damaged"), 3u);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(home.perch_dir("a") / "damaged" / fifo)));
}

// Recording the sender comes after the hand-over and may fail (no inodes
// left, a damaged senders/): the messages still go out, the drain happens.
TEST(StateSafety, UnrecordableSenderDoesNotStopTheHandOver) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"deliver", "a", "x"}, "first\n");
  home.run({"deliver", "a", "y"}, "second\n");
  std::ofstream(home.perch_dir("a") / "senders") << "not a directory";

  proc::Output out = home.run({"poll", "a"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_EQ(parse_frames(out.standard_output).size(), 2u);
  EXPECT_EQ(messages_in(home.perch_dir("a") / "inbox") + files_in(home.perch_dir("a") / "claim"),
            0u);
}

// Killed setups, reboots, communes and signoffs leave temp files of their
// atomic rewrites; cleanup-session removes them.
TEST(StateSafety, CleanupRemovesTempFilesOfKilledRewrites) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"live", "commune", "a", "--as", "a"}, "hi\n");
  fs::path perch_temp = home.perch_dir("a") / "info.json.tmp-0123456789abcdef";
  fs::path list_temp = home.path() / ".claude" / "LIVE_AGENT_IDS.json.tmp-0123456789abcdef";
  std::ofstream(perch_temp) << "{\"vesk_id\":";
  std::ofstream(list_temp) << "{\"ids\":";

  proc::Output out = home.run({"cleanup-session"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_FALSE(fs::exists(perch_temp));
  EXPECT_FALSE(fs::exists(list_temp));
  EXPECT_TRUE(fs::exists(home.perch_dir("a") / "info.json"));
  EXPECT_TRUE(fs::exists(home.path() / ".claude" / "LIVE_AGENT_IDS.json"));
}

// The live list belongs to the host: a rewrite keeps its mode, and a link
// stays a link whose target gets the new content.
TEST(StateSafety, LiveListKeepsItsModeAndItsLink) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked list" : "plain list");
    VeskHome home;
    home.run({"setup", "a"});
    home.run({"setup", "b"});
    fs::path list = home.path() / ".claude" / "LIVE_AGENT_IDS.json";
    fs::create_directories(list.parent_path());
    std::ofstream(list) << R"({"ids":[],"last_used":""})";
    fs::path stored = list;
    if (linked) {
      stored = home.path() / "shared" / "live.json";
      fs::create_directories(stored.parent_path());
      fs::rename(list, stored);
      fs::create_symlink("../shared/live.json", list);
    }
    ASSERT_EQ(::chmod(stored.c_str(), 0644), 0);

    proc::Output out = home.run({"live", "commune", "b", "--as", "a"}, "hi\n");
    ASSERT_EQ(out.status.code, 0) << out.standard_error;
    EXPECT_EQ(fs::is_symlink(list), linked);
    EXPECT_TRUE(contains(read_file(stored), "\"a\"")) << read_file(stored);
    EXPECT_EQ(mode_of(stored), 0644u);
  }
}

}  // namespace
}  // namespace vesk
