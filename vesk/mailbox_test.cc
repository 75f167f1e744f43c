/*
 * Exercises the mailbox from message names and file encoding up to the full path of a message
 * through a perch's directories. A delivery lands in the inbox, `claim_all` moves it to the claim
 * directory, `commit_claimed` turns that into the handed-over directory, and `remove_handed_over`
 * clears it by way of the spent directory; `restore_claimed` is the way back from a claim that was
 * not committed. Most tests share a fixture whose perch lives in a temporary directory, and check
 * both the returned values and what is left on disk. The remaining tests cover name parsing, the
 * stored format, output framing and the body size limit without a perch.
 */
#include "mailbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "files.h"
#include "retirement.h"
#include "sequence.h"
#include "state_test_util.h"
#include "temp_dir_test_util.h"
#include "user_error.h"

namespace vesk {
namespace {

// The pair 9 and 10 matters most: as bare digits "10" sorts before "9", so text order matches
// numeric order only if the number is padded to a fixed width. The largest 64-bit value has 20
// digits, which sets that width.
TEST(MessageName, RoundTripsAndSortsInSequenceOrder) {
  const MessageName names[] = {{1, false, "a"},
                               {9, true, "b.c"},
                               {10, false, "z-9"},
                               {18446744073709551615ull, true, "last"}};
  // Starts empty, and an empty string sorts before any other, so the first comparison holds
  // without a special case.
  std::string previous;
  for (const MessageName& name : names) {
    std::string text = format_message_name(name);
    auto parsed = parse_message_name(text);
    // Has to be an ASSERT: the lines below dereference `parsed`, which an EXPECT would let them do
    // even when it is empty.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->sequence, name.sequence);
    EXPECT_EQ(parsed->deferred, name.deferred);
    EXPECT_EQ(parsed->sender, name.sender);
    EXPECT_LT(previous, text);
    previous = text;
  }
}

TEST(MessageName, IgnoresNamesThatAreNotMessages) {
  // The bad names each break a different part of the form: no padding, a letter among the digits,
  // an unknown flag, an empty sender, a sender that starts with a dash, a slash in the sender, and
  // a missing dot before the flag.
  for (const char* name : {"", "x", "1.n.a", "0000000000000000000a.n.a", "00000000000000000001.x.a",
                           "00000000000000000001.n.", "00000000000000000001.n.-a",
                           "00000000000000000001.n.a/b", "00000000000000000001n.a"}) {
    EXPECT_FALSE(parse_message_name(name)) << name;
  }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary home and one empty perch named "box".
class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override { create_perch(perch, new_perch_record("box", 1)); }

  Message message_from(const std::string& sender, const std::string& body, bool deferred = false) {
    return Message{sender, "2026-01-01T00:00:00Z", deferred, body};
  }

  // Keeps the order `list_messages` gives, so comparing the result with a vector checks order as
  // well as content. A listed file that does not decode throws and fails the test.
  std::vector<std::string> bodies_in(const fs::path& dir) {
    std::vector<std::string> bodies;
    for (const PendingEntry& entry : list_messages(dir)) {
      bodies.push_back(decode_message(read_file(dir / entry.file_name)).body);
    }
    return bodies;
  }

  // Keep these three in this order: members are initialized as declared, `root` reads `home` and
  // `perch` reads `root`. Destruction runs in reverse, so `home` outlives the other two.
  TempDir home;
  fs::path root = home.path() / ".nbx";
  Perch perch{root, "box"};
};

TEST_F(MailboxTest, DeliveriesComeOutInDeliveryOrderWithTheirFlags) {
  deliver(perch, message_from("a", "one"));
  deliver(perch, message_from("b", "two", true));
  deliver(perch, message_from("a", "three"));
  std::vector<PendingEntry> entries = list_messages(perch.inbox_dir());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name.sender, "a");
  EXPECT_TRUE(entries[1].name.deferred);
  EXPECT_FALSE(entries[2].name.deferred);
  EXPECT_EQ(bodies_in(perch.inbox_dir()), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(count_pending(perch), 3u);
  // Either state is fine, since the temp directory may not have been made; what must not remain is
  // a temp file from a finished delivery.
  EXPECT_TRUE(!fs::exists(perch.temp_dir()) || fs::is_empty(perch.temp_dir()));
}

TEST_F(MailboxTest, ClaimAndRestoreKeepOrderAndNewMessagesSortAfterClaimedOnes) {
  deliver(perch, message_from("a", "one"));
  deliver(perch, message_from("a", "two"));
  std::vector<ClaimedMessage> claimed = claim_all(open_set_up_perch(perch));
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_TRUE(list_messages(perch.inbox_dir()).empty());
  // The inbox is empty by now, so both messages are counted from the claim directory: a claim
  // alone does not end a message's pending state.
  EXPECT_EQ(count_pending(perch), 2u);

  // Delivered while the first two are claimed, so its number must continue after theirs. Had
  // numbering restarted with the emptied inbox, the restored messages would no longer come before
  // "three".
  deliver(perch, message_from("a", "three"));
  EXPECT_EQ(restore_claimed(open_set_up_perch(perch)), 2u);
  EXPECT_EQ(bodies_in(perch.inbox_dir()), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(list_messages(perch.claim_dir()).empty());
}

// The commit takes exactly what was claimed, in one step, and the next
// poll gets claim/ back without making a directory.
TEST_F(MailboxTest, CommitTakesTheClaimedSetAndTheNextPollTakesItsDirectoryBack) {
  deliver(perch, message_from("a", "one"));
  ASSERT_EQ(claim_all(open_set_up_perch(perch)).size(), 1u);
  deliver(perch, message_from("a", "two"));
  struct stat claim_before;
  ASSERT_EQ(::stat(perch.claim_dir().c_str(), &claim_before), 0);
  commit_claimed(open_set_up_perch(perch));
  EXPECT_FALSE(fs::exists(perch.claim_dir()));
  EXPECT_EQ(bodies_in(perch.handed_over_dir()), (std::vector<std::string>{"one"}));
  EXPECT_EQ(bodies_in(perch.inbox_dir()), (std::vector<std::string>{"two"}));
  // Only "two" is left to count; the commit ended the pending state of "one" although its file
  // still exists.
  EXPECT_EQ(count_pending(perch), 1u);

  EXPECT_TRUE(remove_handed_over(open_set_up_perch(perch)));
  EXPECT_FALSE(fs::exists(perch.handed_over_dir()));
  EXPECT_FALSE(fs::exists(perch.spent_dir()));
  struct stat claim_after;
  ASSERT_EQ(::stat(perch.claim_dir().c_str(), &claim_after), 0);
  // A rename keeps the inode number, so equal numbers show that the directory that went away with
  // the commit has come back emptied.
  EXPECT_EQ(claim_after.st_ino, claim_before.st_ino);
  EXPECT_TRUE(fs::is_empty(perch.claim_dir()));
}

// A poll that can hand over at once sets the last hand-over aside in one
// rename instead of removing it first. What is set aside is never pending
// again, and never more than one hand-over waits there.
TEST_F(MailboxTest, TheLastHandOverIsSetAsideWholeAndOnlyOneWaits) {
  // One poll's hand-over in its required order: the previous hand-over is set aside before the new
  // claim is committed in its place. A failed ASSERT in here leaves only the lambda, not the test.
  auto hand_over = [&](const std::string& body) {
    deliver(perch, message_from("a", body));
    set_aside_handed_over(open_set_up_perch(perch));
    ASSERT_EQ(claim_all(open_set_up_perch(perch)).size(), 1u);
    commit_claimed(open_set_up_perch(perch));
  };
  hand_over("one");
  // The first round had no earlier hand-over to set aside. From then on each round shifts by one:
  // after "two", "one" is spent; after "three", "two" has replaced it.
  EXPECT_FALSE(fs::exists(perch.spent_dir()));
  hand_over("two");
  EXPECT_EQ(bodies_in(perch.spent_dir()), (std::vector<std::string>{"one"}));
  EXPECT_EQ(bodies_in(perch.handed_over_dir()), (std::vector<std::string>{"two"}));
  hand_over("three");
  EXPECT_EQ(bodies_in(perch.spent_dir()), (std::vector<std::string>{"two"}));
  EXPECT_EQ(bodies_in(perch.handed_over_dir()), (std::vector<std::string>{"three"}));
  // With "two" spent and "three" handed over there are still message files on disk, but restoring
  // must not bring either of them back to the inbox.
  EXPECT_EQ(restore_claimed(open_set_up_perch(perch)), 0u);
  EXPECT_EQ(count_pending(perch), 0u);

  EXPECT_TRUE(remove_handed_over(open_set_up_perch(perch)));
  EXPECT_FALSE(fs::exists(perch.spent_dir()));
  EXPECT_FALSE(fs::exists(perch.handed_over_dir()));
  EXPECT_TRUE(fs::is_empty(perch.claim_dir()));
}

// The removal stops when asked to give way, and the next call goes on
// from there.
TEST_F(MailboxTest, RemovingTheLastHandOverGivesWayAndResumes) {
  for (int n = 0; n < 20; ++n) {
    deliver(perch, message_from("a", "m" + std::to_string(n)));
  }
  ASSERT_EQ(claim_all(open_set_up_perch(perch)).size(), 20u);
  commit_claimed(open_set_up_perch(perch));
  int asked = 0;
  // The callback answers false the first time and true the second, so the removal gets some work
  // done and then stops with its result false.
  EXPECT_FALSE(remove_handed_over(open_set_up_perch(perch), [&] { return ++asked == 2; }));
  EXPECT_EQ(asked, 2);
  std::size_t left = std::distance(fs::directory_iterator(perch.spent_dir()), {});
  // Bounds rather than an exact number, so the test does not depend on how many files are removed
  // between two questions.
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, 20u);
  // Even an interrupted removal has already moved the whole hand-over to the spent directory,
  // which leaves the handed-over name free for the next commit.
  EXPECT_FALSE(fs::exists(perch.handed_over_dir()));
  EXPECT_TRUE(remove_handed_over(open_set_up_perch(perch), [] { return false; }));
  EXPECT_FALSE(fs::exists(perch.spent_dir()));
  EXPECT_TRUE(fs::is_empty(perch.claim_dir()));
}

// A system error says nothing about the message: it must stay where it is.
// Only what is no message at all is reported as such.
TEST_F(MailboxTest, ReadingTellsAMissingFileAndNoMessageFromAFailure) {
  fs::create_directories(perch.claim_dir());
  std::ofstream(perch.claim_dir() / "garbage") << "not a message";
  fs::create_symlink("/etc/passwd", perch.claim_dir() / "link");
  fs::create_directory(perch.claim_dir() / "dir");
  Fd claim(::open(perch.claim_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"garbage", "link", "dir"}) {
    EXPECT_EQ(read_message_file(claim.get(), name, perch.claim_dir()).outcome,
              ReadMessage::NotAMessage)
        << name;
  }
  EXPECT_EQ(read_message_file(claim.get(), "absent", perch.claim_dir()).outcome, ReadMessage::Gone);
  // The path and file name are both good and only the descriptor is bad, so the throw shows that
  // the file is reached through the descriptor and that a failed system call is not passed off as
  // `Gone` or `NotAMessage`.
  EXPECT_THROW(read_message_file(-1, "garbage", perch.claim_dir()), std::system_error);
}

TEST_F(MailboxTest, ATwinLeftInBothDirectoriesIsCountedOnce) {
  deliver(perch, message_from("a", "one"));
  std::string twin = list_messages(perch.inbox_dir()).front().file_name;
  fs::create_directories(perch.claim_dir());
  // A hard link gives the same file a second name, so adding up the two directories would give 2
  // for one message.
  fs::create_hard_link(perch.inbox_dir() / twin, perch.claim_dir() / twin);
  EXPECT_EQ(count_pending(perch), 1u);
}

// The inbox becomes claim/ in one step; the sequence marker stays with the
// new inbox, so numbering goes on without a rebuild.
TEST_F(MailboxTest, AClaimTakesTheWholeInboxInOneStepAndKeepsTheMarker) {
  deliver(perch, message_from("a", "one"));
  deliver(perch, message_from("a", "two", true));
  struct stat inbox_before;
  ASSERT_EQ(::stat(perch.inbox_dir().c_str(), &inbox_before), 0);
  std::vector<ClaimedMessage> claimed = claim_all(open_set_up_perch(perch));
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_LT(claimed[0].file_name, claimed[1].file_name);
  struct stat claim_after;
  ASSERT_EQ(::stat(perch.claim_dir().c_str(), &claim_after), 0);
  // The same inode number under the new name shows that the directory itself was renamed rather
  // than its messages moved one by one.
  EXPECT_EQ(claim_after.st_ino, inbox_before.st_ino);
  EXPECT_EQ(bodies_in(perch.claim_dir()), (std::vector<std::string>{"one", "two"}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(perch.inbox_dir())) {
    left.push_back(entry.path().filename().string());
  }
  // Two deliveries used the numbers 1 and 2, so the marker stands at 2 and is the only entry of
  // the new inbox; the next delivery therefore gets 3.
  EXPECT_EQ(left, std::vector<std::string>{Sequence::marker(2)});
  deliver(perch, message_from("a", "three"));
  EXPECT_EQ(list_messages(perch.inbox_dir()).front().name.sequence, 3u);
}

TEST_F(MailboxTest, DeliveryToAMissingPerchReportsNoPerchAndCreatesNothing) {
  Perch missing(root, "missing");
  // Caught by hand because EXPECT_THROW would not let the text and the exit code be checked.
  try {
    deliver(missing, message_from("a", "x"));
    FAIL() << "expected NO_PERCH";
  } catch (const UserError& error) {
    // `rfind` with position 0 can match only at the start, so this is a prefix test and the
    // message may go on after the perch name.
    EXPECT_EQ(std::string(error.what()).rfind("NO_PERCH:missing", 0), 0u) << error.what();
    EXPECT_EQ(error.exit_code(), kExitFailure);
  }
  EXPECT_FALSE(fs::exists(missing.dir()));
}

TEST_F(MailboxTest, DeliveryToAStoppedPerchDoesNotRecreateIt) {
  // Retirement has to succeed first, or the checks below would not be about a stopped perch.
  EXPECT_EQ(retire_perch(perch).outcome, Retirement::Retired);
  EXPECT_THROW(deliver(perch, message_from("a", "x")), UserError);
  EXPECT_FALSE(fs::exists(perch.dir()));
}

TEST_F(MailboxTest, HandMadePerchGetsItsSubdirectoriesOnDemand) {
  Perch bare(root, "bare");
  fs::create_directories(bare.dir());
  // Opening the stream is what creates the file. The directory and this empty file are enough for
  // a delivery to accept the perch; the inbox is made by the delivery itself.
  std::ofstream(bare.ready_file()) << "";
  deliver(bare, message_from("a", "hi"));
  EXPECT_EQ(bodies_in(bare.inbox_dir()), (std::vector<std::string>{"hi"}));
  EXPECT_EQ(claim_all(open_set_up_perch(bare)).size(), 1u);
}

TEST_F(MailboxTest, OnlyTempFilesOfDeadWritersAreRemoved) {
  fs::create_directories(perch.temp_dir());
  std::ofstream(perch.temp_dir() / "orphan.tmp") << "partial";
  fs::path live = perch.temp_dir() / "live.tmp";
  std::ofstream(live) << "being written";
  Fd writer(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  // Plays a writer still at work. A flock belongs to the open file description, so it also holds
  // against another open of the same file within this process.
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  EXPECT_EQ(remove_orphaned_temp_files(open_set_up_perch(perch)), 1u);
  EXPECT_FALSE(fs::exists(perch.temp_dir() / "orphan.tmp"));
  EXPECT_TRUE(fs::exists(live));
  writer.reset();
  // With the lock gone the same file now counts as orphaned, so the 1 is `live.tmp` alone.
  EXPECT_EQ(remove_orphaned_temp_files(open_set_up_perch(perch)), 1u);
  EXPECT_FALSE(fs::exists(live));
}

// A crash between the link and the unlink of a move leaves one message under
// its name in both directories; a name taken by a different message (laid
// there by hand) must not cost either of them.
TEST_F(MailboxTest, NameClashesBetweenInboxAndClaimLoseAndDoubleNothing) {
  deliver(perch, message_from("a", "one"));
  std::string twin = list_messages(perch.inbox_dir()).front().file_name;
  fs::create_directories(perch.claim_dir());
  fs::create_hard_link(perch.inbox_dir() / twin, perch.claim_dir() / twin);
  // The name is present in both directories for one and the same file, so the claim must report
  // one message and leave one copy.
  std::vector<ClaimedMessage> claimed = claim_all(open_set_up_perch(perch));
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(bodies_in(perch.claim_dir()), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(list_messages(perch.inbox_dir()).empty());

  deliver(perch, message_from("a", "two"));
  std::string taken = list_messages(perch.inbox_dir()).front().file_name;
  // Puts a different message in the claim directory under the name that "two" has in the inbox, so
  // moving "two" under its own name would overwrite it.
  std::ofstream(perch.claim_dir() / taken, std::ios::binary)
      << encode_message(message_from("a", "other"));
  claimed = claim_all(open_set_up_perch(perch));
  // The claim directory now holds three messages, but only the one that came from the inbox in
  // this call is returned.
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_NE(claimed[0].file_name, taken) << "the clash should give it a new name";
  // "other" keeps the disputed name and "two" follows it, so the replacement name must also sort
  // after the one it could not have.
  EXPECT_EQ(bodies_in(perch.claim_dir()), (std::vector<std::string>{"one", "other", "two"}));
  EXPECT_EQ(restore_claimed(open_set_up_perch(perch)), 3u);
  EXPECT_EQ(bodies_in(perch.inbox_dir()), (std::vector<std::string>{"one", "other", "two"}));
}

// A damaged sequence marker (one at the top of the range, or a second, lower
// one that a damaged hint names) must not put new messages before old ones.
TEST_F(MailboxTest, ADamagedSequenceMarkerReordersNothing) {
  struct Case {
    const char* name;
    bool at_the_top;
  };
  for (Case each :
       {Case{"marker at the top of the range", true}, Case{"second, lower marker", false}}) {
    SCOPED_TRACE(each.name);
    TempDir other_home;
    Perch box(other_home.path() / ".nbx", "box");
    create_perch(box, new_perch_record("box", 1));
    std::vector<std::string> sent;
    for (int n = 1; n <= 5; ++n) {
      sent.push_back("old " + std::to_string(n));
      deliver(box, message_from("a", sent.back()));
    }
    fs::path current;
    for (const auto& entry : fs::directory_iterator(box.inbox_dir())) {
      if (entry.path().filename().string().rfind(".sequence-", 0) == 0) {
        current = entry.path();
      }
    }
    ASSERT_FALSE(current.empty());
    // Counting on blindly from either value goes wrong: the maximum plus one wraps to 0, before
    // every old message, and 1 plus one gives 2, before "old 3".
    std::uint64_t number = each.at_the_top ? std::numeric_limits<std::uint64_t>::max() : 1;
    fs::path planted = box.inbox_dir() / Sequence::marker(number);
    if (each.at_the_top) {
      fs::rename(current, planted);
    } else {
      std::ofstream(planted) << "";
    }
    struct stat st;
    // In the first case the rename took `current` away, so the inode is read from the planted
    // marker. In the second `current` still exists, so the hint pairs the number 1 with the inode
    // of the marker already there.
    ASSERT_EQ(::stat(current.c_str(), &st) == 0 ? 0 : ::stat(planted.c_str(), &st), 0);
    // The hint names the damaged marker, in every form a hint has had.
    std::uint64_t inode = static_cast<std::uint64_t>(st.st_ino);
    std::ofstream(box.mailbox_lock_file(), std::ios::trunc)
        << padded_sequence(number) << " " << padded_sequence(inode) << "\n";
    std::ofstream(box.dir() / "sequence", std::ios::trunc) << padded_sequence(number) << "\n";
    sent.push_back("new");
    deliver(box, message_from("b", "new"));
    // `sent` holds "old 1" to "old 5" and then "new", so this fails on a wrong position as well as
    // on a lost message.
    EXPECT_EQ(bodies_in(box.inbox_dir()), sent);
  }
}

TEST_F(MailboxTest, HeardFromCoversPendingAndHandedOverMessages) {
  EXPECT_FALSE(has_heard_from(perch, "a"));
  deliver(perch, message_from("a", "one"));
  EXPECT_TRUE(has_heard_from(perch, "a"));
  ASSERT_EQ(claim_all(open_set_up_perch(perch)).size(), 1u);
  EXPECT_TRUE(has_heard_from(perch, "a"));
  // Recorded before the commit and the removal, because after them no file of the message is left
  // and the last check for "a" can rest only on this record.
  record_sender(open_set_up_perch(perch), "a");
  commit_claimed(open_set_up_perch(perch));
  remove_handed_over(open_set_up_perch(perch));
  EXPECT_TRUE(has_heard_from(perch, "a"));
  EXPECT_FALSE(has_heard_from(perch, "b"));
}

TEST(MessageFile, RoundTripsAnyBody) {
  // The bodies are chosen to confuse a text format: zero bytes (with an explicit length, as a
  // plain literal would end at the first one), blank lines, text that looks like a header, and a
  // body of exactly the allowed size in bytes that are not valid UTF-8.
  for (const std::string& body : std::vector<std::string>{
           "", "\n", "hello world\n", "no newline", std::string("a\0b\0", 4), "\n\n\n",
           "from: x\nlength: 3\n\n", std::string(kMaxBodyBytes, '\xff')}) {
    Message message{"sender.1", "2026-01-01T00:00:00Z", true, body};
    Message back = decode_message(encode_message(message));
    EXPECT_EQ(back.body, body);
    EXPECT_EQ(back.sender, "sender.1");
    EXPECT_EQ(back.time, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(back.deferred);
  }
}

TEST(MessageFile, RejectsTruncatedOrForeignContent) {
  std::string good = encode_message({"a", "t", false, "body"});
  // One byte short and one byte over must both fail, so the stored length has to match the body
  // exactly. The cut at the blank line leaves a header with neither separator nor body.
  for (const std::string& bad :
       {std::string(), std::string("hello"), good.substr(0, good.size() - 1), good + "x",
        good.substr(0, good.find("\n\n")),
        std::string("vesk-message 1\nfrom: ../x\n"
                    "deferred: no\nlength: 0\n\n")}) {
    EXPECT_THROW(decode_message(bad), std::runtime_error) << bad;
  }
}

// The length counts the body alone: "hi\n" gives 3 and gets nothing added, while "hi" gives 2 and
// is followed by a newline outside the count. A reader must go by the length to tell the two
// apart.
TEST(MessageFile, OutputFramingCarriesLengthAndEndsEveryMessageOnItsOwnLine) {
  const struct {
    Message message;
    bool held;
    std::string expected;
  } cases[] = {
      {{"s", "t", false, "hi\n"}, false, "__FROM__:s 3\nhi\n"},
      {{"s", "t", false, "hi"}, false, "__FROM__:s 2\nhi\n"},
      {{"s", "t", false, ""}, true, "__REPLY_TO__:s 0\n\n"},
      {{"s", "t", true, "x\n"}, true, "__REPLY_TO__:s 2 deferred\nx\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_for_output(c.message, c.held), c.expected);
  }
}

TEST(MessageBody, ReadsUpToTheLimitAndRefusesMore) {
  TempDir dir;
  // Covers both ends and both sides of the limit: exactly `kMaxBodyBytes` is accepted, one byte
  // more is refused rather than cut short.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMaxBodyBytes, kMaxBodyBytes + 1}) {
    fs::path input = dir.path() / "input";
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // Since 7 is odd, 256 steps pass through every byte value, zero and newline included, so a
      // read that stops at or alters a particular byte is noticed.
      bytes[i] = static_cast<char>(i * 7);
    }
    std::ofstream(input, std::ios::binary | std::ios::trunc) << bytes;
    Fd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (size <= kMaxBodyBytes) {
      EXPECT_EQ(read_message_body(fd.get()), bytes) << size;
    } else {
      EXPECT_THROW(read_message_body(fd.get()), UserError) << size;
    }
  }
}

}  // namespace
}  // namespace vesk
