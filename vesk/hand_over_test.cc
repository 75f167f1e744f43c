#include "hand_over.h"

#include <fstream>

#include <gtest/gtest.h>

#include "child_test_util.h"
#include "files.h"
#include "state_test_util.h"
#include "temp_dir_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Takes what is written, or ends the hand-over the way a reader or a signal
// would, at the `stop_at`-th write.
class RecordingSink : public OutputSink {
 public:
  explicit RecordingSink(int stop_at = -1, WriteResult how = WriteResult::Failed)
      : stop_at_(stop_at), how_(how) {}
  WriteResult write(std::string_view bytes, int& error) override {
    if (writes_++ == stop_at_) {
      error = EPIPE;
      return how_;
    }
    text += bytes;
    return WriteResult::Written;
  }
  std::string text;

 private:
  int stop_at_;
  WriteResult how_;
  int writes_ = 0;
};

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create_perch(perch, new_perch_record("box", 1));
    for (const char* body : {"one\n", "two\n"}) {
      deliver(perch, Message{"a", "2026-01-01T00:00:00Z", false, body});
    }
    // Bigger than an output batch: written on its own.
    deliver(perch, Message{"b", "2026-01-01T00:00:00Z", true, std::string(100 * 1024, 'z')});
  }

  PerchDir dir() { return open_set_up_perch(perch); }

  static TerminationSignals& signals() {
    static TerminationSignals caught;
    return caught;
  }

  TempDir home;
  Perch perch{home.path() / ".nbx", "box"};
};

TEST_F(HandOverTest, PrintsEveryMessageInOrderAndLeavesThemClaimedUntilTheCommit) {
  PerchDir open = dir();
  RecordingSink sink;
  HandOver hand_over(open, sink, signals());
  ASSERT_EQ(hand_over.print({}), HandOver::Outcome::Printed);
  std::vector<Frame> frames = parse_frames(sink.text);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].body, "one\n");
  EXPECT_EQ(frames[1].body, "two\n");
  EXPECT_TRUE(frames[2].deferred);
  EXPECT_EQ(frames[2].body.size(), 100u * 1024);
  EXPECT_EQ(messages_in(perch.claim_dir()), 3u);
  EXPECT_EQ(count_pending(perch), 3u);
}

// Before the commit, whatever ends the output puts every message back.
TEST_F(HandOverTest, AnyEndBeforeTheOutputIsCompletePutsEveryMessageBack) {
  struct Case {
    int stop_at;
    WriteResult how;
    HandOver::Outcome outcome;
  };
  for (Case each : {Case{0, WriteResult::Failed, HandOver::Outcome::WriteFailed},
                    Case{1, WriteResult::Failed, HandOver::Outcome::WriteFailed},
                    Case{2, WriteResult::Signalled, HandOver::Outcome::Interrupted}}) {
    SCOPED_TRACE(each.stop_at);
    PerchDir open = dir();
    RecordingSink sink(each.stop_at, each.how);
    HandOver hand_over(open, sink, signals());
    EXPECT_EQ(hand_over.print({}), each.outcome);
    EXPECT_EQ(messages_in(perch.claim_dir()), 0u);
    EXPECT_EQ(messages_in(perch.inbox_dir()), 3u);
    EXPECT_FALSE(fs::exists(perch.handed_over_dir()));
  }
}

// A file that is no message is set aside; the messages around it still go.
TEST_F(HandOverTest, AFileThatIsNoMessageIsSetAsideAndTheRestPrinted) {
  std::string second = list_messages(perch.inbox_dir())[1].file_name;
  std::ofstream(perch.inbox_dir() / second, std::ios::trunc) << "damaged";
  PerchDir open = dir();
  RecordingSink sink;
  HandOver hand_over(open, sink, signals());
  ASSERT_EQ(hand_over.print({}), HandOver::Outcome::Printed);
  EXPECT_EQ(parse_frames(sink.text).size(), 2u);
  EXPECT_TRUE(fs::exists(perch.damaged_dir() / second));
}

// The commit is the end of the process: exit 0, everything printed now in
// handed-over/, the senders recorded, nothing left pending.
TEST_F(HandOverTest, TheCommitTakesThePrintedSetAndExitsZero) {
  // Forked where it stands, so the child works on this test's perch.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        PerchDir open = dir();
        RecordingSink sink;
        HandOver hand_over(open, sink, signals());
        if (hand_over.print({}) == HandOver::Outcome::Printed) {
          hand_over.commit_and_exit();
        }
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(count_pending(perch), 0u);
  EXPECT_EQ(messages_in(perch.handed_over_dir()), 3u);
  EXPECT_TRUE(has_heard_from(perch, "b"));
}

}  // namespace
}  // namespace vesk
