// The state directory as an attacker or a crash may leave it: planted links,
// directories others may write to, twins and FIFOs among the messages, no
// room for a sender's record, leftovers of killed writers, and the host's
// own form of the live list. The tool follows no link, loses no message and
// leaves the host's file as it found it.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "child_test_util.h"
#include "files.h"
#include "state_test_util.h"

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
      {"state root for setup", ".nbx", false, {"setup", "alpha"}, 1},
      {"dangling state root for setup", ".nbx", true, {"setup", "alpha"}, 1},
      {"dangling state root for deliver", ".nbx", true, {"deliver", "a", "x"}, 1},
      {"mailbox.lock", ".nbx/veskery/a/mailbox.lock", true, {"deliver", "a", "x"}, 1},
      {"poll.lock", ".nbx/veskery/a/poll.lock", true, {"poll", "a"}, 1},
      {"ready", ".nbx/veskery/a/ready", true, {"setup", "a"}, 1},
      {"inbox", ".nbx/veskery/a/inbox", false, {"deliver", "a", "x"}, 1},
      {"live list lock",
       ".claude/LIVE_AGENT_IDS.json.lock",
       true,
       {"live", "commune", "a", "--as", "a"},
       1},
      {"live list", ".claude/LIVE_AGENT_IDS.json", true, {"live", "commune", "a", "--as", "a"}, 1},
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

// NBX_HOME naming a link is refused however it is spelled: with a trailing
// slash the kernel would follow the link even when asked not to.
TEST(StateSafety, StateRootThatIsALinkIsRefusedHoweverItIsSpelled) {
  for (const char* suffix : {"", "/", "//"}) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"setup", "a"}, std::vector<std::string>{"list"}}) {
      SCOPED_TRACE(std::string("NBX_HOME=<link>") + suffix + " for " + command[0]);
      VeskHome home;
      fs::path outside = home.path() / "elsewhere";
      fs::create_directories(outside);
      fs::create_directory_symlink(outside, home.state_root());
      proc::Command run = home.command(command);
      run.set_env("NBX_HOME", home.state_root().string() + suffix);

      proc::Output out = VeskHome::run_bounded(run);
      EXPECT_EQ(out.status.code, 1) << out.standard_error;
      EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
      EXPECT_TRUE(contains(out.standard_error, "symbolic link")) << out.standard_error;
      EXPECT_TRUE(fs::is_empty(outside)) << "something was made through the link";
    }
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
// An ACL entry in the kernel's form: tag, permissions, id.
std::string acl_entry(std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
  std::string bytes;
  for (std::uint32_t value : {std::uint32_t{tag}, std::uint32_t{permissions}}) {
    bytes += static_cast<char>(value & 0xff);
    bytes += static_cast<char>(value >> 8);
  }
  for (int shift = 0; shift < 32; shift += 8) {
    bytes += static_cast<char>((id >> shift) & 0xff);
  }
  return bytes;
}

// rwx for the owner, `named_tag` with `named_permissions` for id 12345, r-x
// for the group and others, and a mask of rwx (the mode's group bits).
std::string acl_granting(std::uint16_t named_tag, std::uint16_t named_permissions) {
  const std::uint32_t kUndefined = 0xffffffff;
  // The kernel takes the entries in the order of their tags.
  std::map<std::uint16_t, std::string> entries = {
      {0x01, acl_entry(0x01, 7, kUndefined)},
      {named_tag, acl_entry(named_tag, named_permissions, 12345)},
      {0x04, acl_entry(0x04, 5, kUndefined)},
      {0x10, acl_entry(0x10, 7, kUndefined)},
      {0x20, acl_entry(0x20, 5, kUndefined)},
  };
  std::string acl("\x02\x00\x00\x00", 4);
  for (const auto& [tag, entry] : entries) {
    acl += entry;
  }
  return acl;
}

// With an access control list the group bits are its mask: a directory whose
// list lets another user or a group write passes no mode check, and must be
// refused for the list itself. One that grants others only reading is fine.
TEST(StateSafety, StateDirectoriesAnAclLetsOthersWriteToAreRefused) {
  const struct {
    const char* name;
    std::uint16_t tag;
    std::uint16_t permissions;
    bool refused;
  } cases[] = {
      {"a named user may write", 0x02, 7, true},
      {"a named group may write", 0x08, 6, true},
      {"a named user may only read", 0x02, 5, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    VeskHome home;
    home.run({"setup", "a"});
    const fs::path inbox = home.perch_dir("a") / "inbox";
    const std::string acl = acl_granting(each.tag, each.permissions);
    if (::setxattr(inbox.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "this file system takes no access control list: " << std::strerror(errno);
    }
    struct stat st;
    ASSERT_EQ(::stat(inbox.c_str(), &st), 0);
    ASSERT_NE(st.st_mode & S_IWGRP, 0u) << "the list's mask should be the group bits";
    proc::Output out = home.run({"deliver", "a", "x"}, "secret\n");
    if (!each.refused) {
      EXPECT_EQ(out.status.code, 0) << out.standard_error;
      continue;
    }
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "access control list")) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, inbox.string())) << out.standard_error;
    EXPECT_EQ(messages_in(inbox), 0u);
  }
}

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

// A poll that set something aside handed over the one real message behind it.
void expect_only_the_real_message(const proc::Output& out) {
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u) << out.standard_error;
  EXPECT_EQ(frames[0].body, "real\n");
}

// A file bigger than any message could be is set aside without being read:
// a sparse giant in the inbox must cost no memory and block no drain.
TEST(StateSafety, AFileBiggerThanAnyMessageIsSetAsideUnread) {
  VeskHome home;
  home.run({"setup", "a"});
  const std::string giant = "00000000000000000001.n.x";
  fs::path inbox = home.perch_dir("a") / "inbox";
  std::ofstream(inbox / giant).close();
  fs::resize_file(inbox / giant, std::uintmax_t{64} << 30);
  home.run({"deliver", "a", "x"}, "real\n");

  proc::Output out = home.run({"poll", "a"});
  expect_only_the_real_message(out);
  EXPECT_TRUE(contains(out.standard_error, "larger than any message")) << out.standard_error;
  EXPECT_TRUE(fs::exists(home.perch_dir("a") / "damaged" / giant));
}

// Setup makes damaged/, so that a file system out of inodes cannot keep a
// poll from setting a stray file aside. Where damaged/ cannot be had all the
// same, the stray goes back to the inbox under a name no poll claims or
// waits for, and the messages behind it are handed over.
TEST(StateSafety, WithNoDamagedDirectoryAStrayFileStaysInTheInboxAndTheDrainGoesOn) {
  VeskHome home;
  home.run({"setup", "a"});
  const fs::path perch = home.perch_dir("a");
  ASSERT_TRUE(fs::is_directory(perch / "damaged"));
  fs::remove(perch / "damaged");
  std::ofstream(perch / "damaged") << "in the way";
  const std::string stray = "00000000000000000001.n.x";
  std::ofstream(perch / "inbox" / stray) << "no message";
  home.run({"deliver", "a", "x"}, "real\n");

  proc::Output out = home.run({"poll", "a"});
  expect_only_the_real_message(out);
  EXPECT_TRUE(contains(out.standard_error, "left unreadable message " + stray))
      << out.standard_error;
  EXPECT_EQ(read_file(perch / "inbox" / ("unreadable." + stray)), "no message");

  // Nothing is pending now: a poll neither claims the kept file nor waits for it.
  out = home.run({"poll", "a", "--no-wait"});
  EXPECT_EQ(out.status.code, 4) << out.standard_error;
  EXPECT_EQ(out.standard_output, "");
  EXPECT_TRUE(fs::exists(perch / "inbox" / ("unreadable." + stray)));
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

// The live list belongs to the host: a rewrite keeps its mode.
TEST(StateSafety, LiveListKeepsItsMode) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"setup", "b"});
  fs::path list = home.path() / ".claude" / "LIVE_AGENT_IDS.json";
  fs::create_directories(list.parent_path());
  std::ofstream(list) << R"({"ids":[],"last_used":""})";
  ASSERT_EQ(::chmod(list.c_str(), 0644), 0);

  proc::Output out = home.run({"live", "commune", "b", "--as", "a"}, "hi\n");
  ASSERT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_FALSE(fs::is_symlink(list));
  EXPECT_TRUE(contains(read_file(list), "\"a\"")) << read_file(list);
  EXPECT_EQ(mode_of(list), 0644u);
}

// A live list that is a link is refused by every command that would change
// it, before anything else is done: the link, the file it names and the
// perches stay as they were.
TEST(StateSafety, LiveListThatIsALinkIsRefusedAndLeftAsItWas) {
  const struct {
    const char* name;
    std::vector<std::string> command;
  } cases[] = {
      {"commune", {"live", "commune", "b", "--as", "a"}},
      {"signoff", {"live", "signoff", "--as", "a"}},
  };
  const std::string content = R"({"ids":["a"],"last_used":"a"})";
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    VeskHome home;
    home.run({"setup", "a"});
    home.run({"setup", "b"});
    fs::path list = home.path() / ".claude" / "LIVE_AGENT_IDS.json";
    fs::path stored = home.path() / "shared" / "live.json";
    fs::create_directories(list.parent_path());
    fs::create_directories(stored.parent_path());
    std::ofstream(stored) << content;
    fs::create_symlink("../shared/live.json", list);

    proc::Output out = home.run(each.command, "hi\n");
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "symbolic link")) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, list.string())) << out.standard_error;
    EXPECT_TRUE(fs::is_symlink(list));
    EXPECT_EQ(read_file(stored), content);
    EXPECT_EQ(files_in(stored.parent_path()), 1u);
    EXPECT_EQ(messages_in(home.perch_dir("b") / "inbox"), 0u);
  }
}

// ---- As root: real accounts, so that a group with another member exists.

std::optional<std::string> system_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the primary group
  fs::path home;
};

// Creates two system accounts for the test and removes them, with their
// groups, whatever the test's outcome: alice, whose primary group also holds
// mallory, and mallory, whose own primary group holds no one else. Names
// carry the test's pid so that they clash with no real account.
class StateSafetyAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to create accounts";
    }
    for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel", "setpriv"}) {
      if (!system_tool(tool)) {
        GTEST_SKIP() << tool << " is missing";
      }
    }
    std::string pid = std::to_string(::getpid());
    std::string shared = "vesk-test-shared-" + pid;
    std::string own = "vesk-test-own-" + pid;
    add_group(shared);
    add_group(own);
    alice_ = add_user("vesk-test-alice-" + pid, {"-g", shared});
    mallory_ = add_user("vesk-test-mallory-" + pid, {"-g", own, "-G", shared});
    ASSERT_FALSE(HasFailure());

    // The accounts must reach the tool and their homes through the scratch
    // directory, which is root's.
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);
    vesk_ = scratch_.path() / "vesk";
    fs::copy_file(VESK_PATH, vesk_);
    ASSERT_EQ(::chmod(vesk_.c_str(), 0755), 0);
    for (Account* account : {&alice_, &mallory_}) {
      account->home = scratch_.path() / account->name;
      fs::create_directory(account->home);
      ASSERT_EQ(::chown(account->home.c_str(), account->uid, account->gid), 0);
      ASSERT_EQ(::chmod(account->home.c_str(), 0700), 0);
    }
  }

  void TearDown() override {
    for (auto user = users_.rbegin(); user != users_.rend(); ++user) {
      EXPECT_TRUE(tool("userdel", {*user}).status.success()) << "could not remove " << *user;
    }
    for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) {
      EXPECT_TRUE(tool("groupdel", {*group}).status.success()) << "could not remove " << *group;
    }
  }

  static proc::Output tool(const std::string& name, const std::vector<std::string>& arguments) {
    proc::Command command{*system_tool(name)};
    for (const std::string& argument : arguments) {
      command.arg(argument);
    }
    return VeskHome::run_bounded(command);
  }

  void add_group(const std::string& name) {
    proc::Output out = tool("groupadd", {"--system", name});
    ASSERT_TRUE(out.status.success()) << out.standard_error;
    groups_.push_back(name);
  }

  Account add_user(const std::string& name, std::vector<std::string> options) {
    options.insert(options.begin(), {"--system", "--no-create-home", "--shell", "/bin/false"});
    options.push_back(name);
    proc::Output out = tool("useradd", options);
    if (!out.status.success()) {
      ADD_FAILURE() << out.standard_error;
      return {};
    }
    users_.push_back(name);
    Account account;
    account.name = name;
    if (const passwd* entry = ::getpwnam(name.c_str())) {
      account.uid = entry->pw_uid;
      account.gid = entry->pw_gid;
    } else {
      ADD_FAILURE() << "no passwd entry for " << name;
    }
    return account;
  }

  // vesk run as `account`, with its primary group and its other groups, in
  // its home.
  proc::Output run_as(const Account& account, const std::vector<std::string>& arguments,
                      const std::string& input = "") const {
    proc::Command command{*system_tool("setpriv")};
    command.arg("--reuid=" + std::to_string(account.uid))
        .arg("--regid=" + std::to_string(account.gid))
        .arg("--init-groups")
        .arg(vesk_.string());
    for (const std::string& argument : arguments) {
      command.arg(argument);
    }
    command.set_env("HOME", account.home.string())
        .set_env("USERPROFILE", account.home.string())
        .set_env("NBX_HOME", (account.home / ".nbx").string())
        .unset_env("VESK_SESSION_ID")
        .feed_stdin(input);
    return VeskHome::run_bounded(command);
  }

  static fs::path perch_dir(const Account& account, const std::string& id) {
    return account.home / ".nbx" / "veskery" / id;
  }

  Account alice_;
  Account mallory_;

 private:
  TempDir scratch_;
  fs::path vesk_;
  std::vector<std::string> users_;
  std::vector<std::string> groups_;
};

void make_group_writable(const fs::path& dir, bool recursive) {
  fs::permissions(dir, fs::perms::group_all, fs::perm_options::add);
  if (recursive) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_directory()) {
        fs::permissions(entry.path(), fs::perms::group_all, fs::perm_options::add);
      }
    }
  }
}

// The primary group of the user is not proof of privacy: mallory, a member
// of alice's primary group, could forge or drop alice's messages through a
// directory that group may write to. A group with no one else in it is
// still accepted.
TEST_F(StateSafetyAsRoot, DirectoriesWritableByAGroupWithOtherMembersAreRefused) {
  const struct {
    const char* name;
    bool as_alice;    // otherwise as mallory, whose group is hers alone
    const char* dir;  // made group-writable, relative to the state root
    bool recursive;
    const char* refused;  // the directory named in the refusal; null when accepted
  } cases[] = {
      {"state root", true, "", false, ""},
      {"veskery", true, "veskery", false, "veskery"},
      {"perch", true, "veskery/a", false, "veskery/a"},
      {"whole tree", true, "", true, ""},
      {"whole tree of a group with no one else", false, "", true, nullptr},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const Account& user = each.as_alice ? alice_ : mallory_;
    fs::path root = user.home / ".nbx";
    fs::remove_all(root);
    proc::Output setup = run_as(user, {"setup", "a"});
    ASSERT_EQ(setup.status.code, 0) << setup.standard_error;
    make_group_writable(root / each.dir, each.recursive);

    proc::Output out = run_as(user, {"deliver", "a", "x"}, "secret\n");
    if (each.refused == nullptr) {
      EXPECT_EQ(out.status.code, 0) << out.standard_error;
      EXPECT_EQ(messages_in(perch_dir(user, "a") / "inbox"), 1u);
      continue;
    }
    fs::path refused = (root / each.refused).lexically_normal();
    if (refused.filename().empty()) {
      refused = refused.parent_path();
    }
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, refused.string() + ":")) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, mallory_.name)) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "chmod g-w " + refused.string()))
        << out.standard_error;
    EXPECT_EQ(messages_in(perch_dir(user, "a") / "inbox"), 0u);
  }
}

// The same rule for the directories inside a perch: an inbox others may
// write to lets them forge or drop messages as well as a perch directory
// would.
TEST_F(StateSafetyAsRoot, PerchSubdirectoriesOthersMayWriteToAreRefused) {
  const struct {
    const char* name;
    const char* dir;  // inside the perch
    mode_t mode;
    std::vector<std::string> command;
  } cases[] = {
      {"world-writable inbox", "inbox", 0777, {"deliver", "a", "x"}},
      {"inbox writable by a group with other members", "inbox", 0770, {"deliver", "a", "x"}},
      {"world-writable claim", "claim", 0777, {"poll", "a"}},
      // Its put-back would move what others planted into the private inbox.
      {"world-writable claim, cleaned up", "claim", 0777, {"cleanup-session"}},
      {"world-writable claim, read by psyche-download",
       "claim",
       0777,
       {"live", "psyche-download", "--as", "a"}},
      {"world-writable inbox, read by psyche-download",
       "inbox",
       0777,
       {"live", "psyche-download", "--as", "a"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    fs::remove_all(alice_.home / ".nbx");
    ASSERT_EQ(run_as(alice_, {"setup", "a"}).status.code, 0);
    ASSERT_EQ(run_as(alice_, {"deliver", "a", "y"}, "already there\n").status.code, 0);
    fs::path dir = perch_dir(alice_, "a") / each.dir;
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), alice_.uid, alice_.gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), each.mode), 0);

    proc::Output out = run_as(alice_, each.command, "secret\n");
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, dir.string())) << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
    std::vector<PendingEntry> pending = list_messages(perch_dir(alice_, "a") / "inbox");
    EXPECT_EQ(pending.size() + files_in(perch_dir(alice_, "a") / "claim"), 1u)
        << "a message was added or taken";
  }
}

// A message file that is not the user's own was planted by someone who could
// write to the inbox once (before a chmod go-w, say): it is set aside, never
// handed over as genuine, and never blocks the messages behind it, whether
// the user can read it or not.
TEST_F(StateSafetyAsRoot, AMessageFileOfAnotherUserIsSetAsideNotHandedOver) {
  for (const fs::perms mode :
       {fs::perms::owner_read | fs::perms::others_read, fs::perms::owner_read}) {
    SCOPED_TRACE(mode == fs::perms::owner_read ? "unreadable to the user" : "readable");
    fs::remove_all(alice_.home / ".nbx");
    ASSERT_EQ(run_as(alice_, {"setup", "a"}).status.code, 0);
    ASSERT_EQ(run_as(alice_, {"deliver", "a", "x"}, "genuine\n").status.code, 0);
    const fs::path inbox = perch_dir(alice_, "a") / "inbox";
    const std::string genuine = list_messages(inbox).front().file_name;
    const std::string planted = "00000000000000000000.n.boss";
    fs::copy_file(inbox / genuine, inbox / planted);
    ASSERT_EQ(::chown((inbox / planted).c_str(), mallory_.uid, mallory_.gid), 0);
    fs::permissions(inbox / planted, mode);

    proc::Output out = run_as(alice_, {"poll", "a"});
    EXPECT_EQ(out.status.code, 0) << out.standard_error;
    std::vector<Frame> frames = parse_frames(out.standard_output);
    ASSERT_EQ(frames.size(), 1u) << out.standard_output;
    EXPECT_EQ(frames[0].sender, "x");
    EXPECT_TRUE(contains(out.standard_error, "set aside")) << out.standard_error;
    EXPECT_TRUE(fs::exists(perch_dir(alice_, "a") / "damaged" / planted));
  }
}

}  // namespace
}  // namespace vesk
