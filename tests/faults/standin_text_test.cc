// The stand-ins' rewrites of a poll's output and of a delivery's standard
// error: each must break exactly what it is meant to, and leave output it
// cannot read as frames alone.

#include <gtest/gtest.h>

#include <string>

#include "faults/standin_frames.h"
#include "faults/standin_tokens.h"

namespace {

using standin::Frame;

// One row: `rewrite` applied to `input` must give `expected` byte for byte. `name` becomes part of
// the test's name, so it holds only letters, digits and underscores and is unique within its
// suite.
struct Rewrite {
  const char* name;
  std::string (*rewrite)(const std::string&);
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name instead of dumping
// its fields.
void PrintTo(const Rewrite& row, std::ostream* out) {
  *out << row.name;
}

// Holds no state; the frame rows and the acknowledgement rows below both run through its one test.
class StandinRewriteTest : public testing::TestWithParam<Rewrite> {};

TEST_P(StandinRewriteTest, GivesTheExpectedBytes) {
  const Rewrite& row = GetParam();
  EXPECT_EQ(row.rewrite(row.input), row.expected);
}

// The two s1 frames differ in kind, length and deferred mark, so a swap that moved only the bodies
// would show. The length counts body bytes: "ab" (2) and the empty body (0) are followed by an
// added line feed, while "cd\n" (3) ends with its own.
const std::string kTwoOfS1 = "__REPLY_TO__:s1 2\nab\n__FROM__:p0 0\n\n__FROM__:s1 3 deferred\ncd\n";

// Flipping changes the lowest bit: 'b' (0x62) becomes 'c' (0x63). Stripping turns "ab\n" of length
// 3 into "ab" of length 2, and the added line feed then fills the gap, so only the number in the
// header changes. The unreadable row promises 9 bytes where 6 follow.
INSTANTIATE_TEST_SUITE_P(
    Frames, StandinRewriteTest,
    testing::Values(
        Rewrite{"twice", standin::print_first_frame_twice, "__FROM__:s1 3\nab\n__FROM__:s2 1\nc\n",
                "__FROM__:s1 3\nab\n__FROM__:s1 3\nab\n__FROM__:s2 1\nc\n"},
        Rewrite{"swap_same_numbered_sender", standin::swap_first_two_of_one_sender, kTwoOfS1,
                "__FROM__:s1 3 deferred\ncd\n__FROM__:p0 0\n\n__REPLY_TO__:s1 2\nab\n"},
        Rewrite{"swap_leaves_perch_senders", standin::swap_first_two_of_one_sender,
                "__FROM__:p1 1\na\n__FROM__:p1 1\nb\n", "__FROM__:p1 1\na\n__FROM__:p1 1\nb\n"},
        // Flipped to 0x0B the body no longer ends with a line feed, so the
        // frame gains one of its own.
        Rewrite{"flip_first_non_empty", standin::flip_last_byte_of_first_body,
                "__FROM__:s1 0\n\n__FROM__:s1 2\na\n", "__FROM__:s1 0\n\n__FROM__:s1 2\na\x0b\n"},
        Rewrite{"flip_without_line_feed", standin::flip_last_byte_of_first_body,
                "__FROM__:s1 2\nab\n", "__FROM__:s1 2\nac\n"},
        Rewrite{"strip_keeps_the_bytes", standin::strip_final_line_feeds,
                "__FROM__:s1 3\nab\n__FROM__:s1 1\n\n__FROM__:s2 1\nc\n",
                "__FROM__:s1 2\nab\n__FROM__:s1 0\n\n__FROM__:s2 1\nc\n"},
        Rewrite{"unreadable_output_stays", standin::print_first_frame_twice,
                "__FROM__:s1 9\nshort\n", "__FROM__:s1 9\nshort\n"},
        Rewrite{"missing_own_line_feed_stays", standin::strip_final_line_feeds, "__FROM__:s1 1\nab",
                "__FROM__:s1 1\nab"}),
    [](const testing::TestParamInfo<Rewrite>& info) { return std::string(info.param.name); });

// SENTINEL begins with SENT but has no colon or _UNSYNCED: after it, so it must survive. In the
// second row p3 is already unsynced and must not get the suffix twice.
INSTANTIATE_TEST_SUITE_P(
    Acknowledgements, StandinRewriteTest,
    testing::Values(Rewrite{"dropped", standin::without_acknowledgements,
                            "note\nSENT:p1 (deferred: ...)\nREPLIED_UNSYNCED:p2 (x)\nSENTINEL:p3\n",
                            "note\nSENTINEL:p3\n"},
                    Rewrite{
                        "unsynced", standin::acknowledgements_unsynced,
                        "SENT:p1 (deferred)\nREPLIED:p2\nSENT_UNSYNCED:p3\n",
                        "SENT_UNSYNCED:p1 (deferred)\nREPLIED_UNSYNCED:p2\nSENT_UNSYNCED:p3\n"}),
    [](const testing::TestParamInfo<Rewrite>& info) { return std::string(info.param.name); });

TEST(StandinFramesTest, ReadsWhatItRenders) {
  // The awkward cases: a sender with a space in it, a body with its own final line feed, an empty
  // deferred body, and a body with a zero byte, whose length is given because a plain literal
  // would end at that byte.
  const std::vector<Frame> frames = {{"__FROM__", "s 1", false, "x\n"},
                                     {"__REPLY_TO__", "p0", true, ""},
                                     {"__FROM__", "s2", false, std::string("a\0b", 3)}};
  const std::optional<std::vector<Frame>> read =
      standin::parse_frames(standin::render_frames(frames));
  // These two stop the test on failure, since the loop reads through the optional and indexes by
  // the size of `frames`.
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), frames.size());
  for (std::size_t index = 0; index < frames.size(); ++index) {
    EXPECT_EQ((*read)[index].kind, frames[index].kind);
    EXPECT_EQ((*read)[index].sender, frames[index].sender);
    EXPECT_EQ((*read)[index].deferred, frames[index].deferred);
    EXPECT_EQ((*read)[index].body, frames[index].body);
  }
}

}  // namespace
