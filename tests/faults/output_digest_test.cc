// The output digest: tags found wherever the pieces of output split them,
// bodies judged whole or not without keeping the bytes, frames parsed as a
// reader would, and limits that end a run printing more than a sound one.

#include "faults/output_digest.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

using namespace std::string_literals;

#include "faults/bodies.h"
#include "faults/history.h"

namespace faults {
namespace {

struct Sent {
  std::string tag;
  std::string body;
  std::size_t tag_offset;
};

class DigestTest : public testing::Test {
 protected:
  // With "head " before it the tag stands at offset 5. The reference handed back outlives later
  // calls, because a deque's push_back leaves references to its elements valid; tests hold two at
  // once.
  const Sent& add(std::size_t sequence, std::string before, std::string after) {
    const std::string tag = tag_text(1, sequence);
    sent_.push_back({tag, before + tag + after, before.size()});
    return sent_.back();
  }

  // The closure holds `this` and reads sent_ when asked, so it must not outlive the fixture. The
  // index it returns is the order of add(), which is what a sighting's `message` is compared with.
  OutputDigest::Lookup lookup() const {
    return [this](std::string_view tag) -> std::optional<ExpectedBody> {
      for (std::size_t index = 0; index < sent_.size(); ++index) {
        if (sent_[index].tag == tag) {
          return ExpectedBody{index, sent_[index].tag_offset, sent_[index].body.size(),
                              body_hash(sent_[index].body)};
        }
      }
      return std::nullopt;
    };
  }

  // Feeds `output` in pieces of `piece` bytes.
  OutputRecord digest(const std::string& output, std::size_t piece, DigestLimits limits = {}) {
    OutputDigest digest(lookup(), std::move(limits), 1024 * 1024, Clock::time_point{});
    for (std::size_t at = 0; at < output.size(); at += piece) {
      // A false return stops the feeding, yet finish() and take() still follow, so what was read
      // up to then can be judged.
      if (!digest.append(std::string_view(output).substr(at, piece), Clock::time_point{})) {
        break;
      }
    }
    digest.finish();
    return digest.take();
  }

  // The header counts the body's own bytes. A line feed is added, uncounted, where the body does
  // not end in one: "z" gives "__FROM__:s1 1\nz\n", while "z\n" gives "__FROM__:s1 2\nz\n".
  static std::string frame(const Sent& sent, const std::string& from = "s1") {
    return "__FROM__:" + from + " " + std::to_string(sent.body.size()) + "\n" + sent.body +
           (sent.body.empty() || sent.body.back() != '\n' ? "\n" : "");
  }

  std::deque<Sent> sent_;
};

TEST_F(DigestTest, FindsEveryTagWhereverThePiecesSplitIt) {
  const Sent& first = add(1, "a\0b"s, "\n");
  // The first body holds a NUL byte. This one opens with a tag start that never closes and runs
  // straight into the real tag, which must be found all the same.
  const Sent& second = add(22, "{{vesk-faults s9", "z");
  const std::string output = frame(first) + frame(second);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, output.size()}) {
    const OutputRecord record = digest(output, piece);
    ASSERT_EQ(record.tags.size(), 2u) << "pieces of " << piece;
    EXPECT_EQ(record.tags[0].tag, first.tag);
    EXPECT_EQ(record.tags[1].tag, second.tag);
    EXPECT_TRUE(record.tags[0].intact && record.tags[1].intact) << "pieces of " << piece;
    EXPECT_EQ(record.tags[1].message, std::optional<std::size_t>(1));
    ASSERT_EQ(record.frames.size(), 2u);
    EXPECT_EQ(record.tags[1].frame, std::optional<std::size_t>(1));
    // gtest evaluates the streamed text just when the expectation fails, that is, when the
    // optional holds a value to dereference.
    EXPECT_FALSE(record.framing_error) << *record.framing_error;
    EXPECT_EQ(record.bytes, output.size());
  }
}

TEST_F(DigestTest, TagShapedTextThatIsNoTagIsSkipped) {
  // Near misses: no digits after the s, none after the m, a single closing brace, and a number of
  // 21 digits, more than 64 bits can hold.
  const std::string junk = "{{vesk-faults s}} {{vesk-faults s1 m}} {{vesk-faults s1 m2} "
                           "{{vesk-faults s123456789012345678901 m1}}";
  EXPECT_TRUE(digest(junk, 5).tags.empty());
}

// Unclosed tag starts are passed over in one sweep: a few MiB of them end
// the test at once instead of after hours.
TEST_F(DigestTest, UnclosedTagStartsCostOneSweep) {
  std::string junk;
  while (junk.size() < 4 * 1024 * 1024) {
    // Each start is 15 bytes and 65536 leaves a remainder of 1 when divided by 15, so successive
    // pieces split the starts one byte further along.
    junk += "{{vesk-faults s";
  }
  const OutputRecord record = digest(junk, 65536);
  EXPECT_TRUE(record.tags.empty());
  EXPECT_EQ(record.bytes, junk.size());
}

TEST_F(DigestTest, ABodyChangedOrCutIsNotIntact) {
  const Sent& sent = add(1, "head ", " tail\n");
  std::string changed = frame(sent);
  // This is the "i" of " tail", behind the tag: the tag is still found and the bytes still fill
  // the frame, so the hash has to show the change.
  changed[changed.size() - 3] ^= 1;
  EXPECT_FALSE(digest(changed, 3).tags.at(0).intact);
  const std::string cut = frame(sent).substr(0, frame(sent).size() - 2);
  const OutputRecord record = digest(cut, 3);
  EXPECT_FALSE(record.tags.at(0).intact);
  ASSERT_TRUE(record.framing_error);
  EXPECT_NE(record.framing_error->find("ends inside a frame"), std::string::npos);
}

TEST_F(DigestTest, LargeBodiesAreCheckedWithoutBeingKept) {
  std::mt19937_64 random(7);
  const std::string tag = tag_text(1, 1);
  const Body body = make_body(random, tag, 1024 * 1024);
  sent_.push_back({tag, body.bytes, body.tag_offset});
  // This tag comes after 900 KiB of filler, so the check must cover bytes long past by the time
  // the tag shows which body they belong to.
  const std::string big(900 * 1024, 'q');
  sent_.push_back({tag_text(1, 2), big + tag_text(1, 2) + "\n", big.size()});
  const std::string output = frame(sent_[0]) + frame(sent_[1]);
  const OutputRecord record = digest(output, 4096);
  ASSERT_EQ(record.tags.size(), 2u);
  EXPECT_TRUE(record.tags[0].intact);
  EXPECT_TRUE(record.tags[1].intact);
  EXPECT_LE(record.head.size(), kHeadBytes);
}

TEST_F(DigestTest, FramesAreParsedAsAReaderWould) {
  const Sent& plain = add(1, "", "\n");
  const Sent& open = add(2, "x", "no line feed");
  // Three frames follow: a deferred reply, a body without a line feed of its own, and an empty
  // body, whose frame is the header and a bare line feed.
  const std::string output = "__REPLY_TO__:p2 " + std::to_string(plain.body.size()) +
                             " deferred\n" + plain.body + frame(open, "p1") + "__FROM__:p1 0\n\n";
  const OutputRecord record = digest(output, 4);
  EXPECT_TRUE(record.framed);
  EXPECT_FALSE(record.framing_error) << *record.framing_error;
  ASSERT_EQ(record.frames.size(), 3u);
  EXPECT_TRUE(record.frames[0].reply_to);
  EXPECT_TRUE(record.frames[0].deferred);
  EXPECT_EQ(record.frames[0].sender, "p2");
  EXPECT_EQ(record.frames[1].length, open.body.size());
  EXPECT_EQ(record.frames[2].length, 0u);
}

TEST_F(DigestTest, ABreakOfTheFrameFormatIsNamed) {
  const Sent& sent = add(1, "", "z");
  // In turn: text after a complete frame, an X where the line feed must stand, and a header
  // claiming 5 bytes more than the body when just one follows, so the output ends 4 short.
  const struct {
    std::string output;
    std::string named;
  } cases[] = {
      {frame(sent) + "garbage\n", "no frame header at byte"},
      {"__FROM__:s1 " + std::to_string(sent.body.size()) + "\n" + sent.body + "X",
       "has no line feed after it"},
      {"__FROM__:s1 " + std::to_string(sent.body.size() + 5) + "\n" + sent.body + "\n",
       "ends inside a frame"},
  };
  for (const auto& each : cases) {
    const OutputRecord record = digest(each.output, 3);
    ASSERT_TRUE(record.framing_error) << each.named;
    EXPECT_NE(record.framing_error->find(each.named), std::string::npos) << *record.framing_error;
  }
}

TEST_F(DigestTest, OutputInAFormatOfItsOwnIsNotFramed) {
  const Sent& sent = add(1, "", "\n");
  const OutputRecord record = digest("Message from s1:\n" + sent.body, 2);
  EXPECT_FALSE(record.framed);
  EXPECT_FALSE(record.framing_error);
  ASSERT_EQ(record.tags.size(), 1u);
  EXPECT_TRUE(record.tags[0].intact);
}

TEST_F(DigestTest, PrintingMoreThanTheLimitsIsAnOverflow) {
  const Sent& sent = add(1, "", "\n");
  std::string many;
  for (int copy = 0; copy < 10; ++copy) {
    many += frame(sent);
  }
  const OutputRecord by_tags =
      digest(many, 7, {[] { return std::size_t{1} << 30; }, [] { return std::size_t{3}; }});
  ASSERT_TRUE(by_tags.overflow);
  EXPECT_LE(by_tags.tags.size(), 3u);
  // No tag limit is set. 50000 bytes are passed within the 13th piece, at 53248, so a stop there
  // stays under 60000.
  const OutputRecord by_bytes =
      digest(std::string(100000, 'x'), 4096, {[] { return std::size_t{50000}; }, {}});
  ASSERT_TRUE(by_bytes.overflow);
  EXPECT_LT(by_bytes.bytes, 60000u);
}

TEST(BodyHashTest, PiecesHashAsTheWholeAndEveryByteCounts) {
  // The length is spelled out because a plain literal would end at its first NUL.
  const std::string text("abc\0def\0\0", 9);
  BodyHash pieces;
  pieces.add(text.substr(0, 4));
  pieces.add(text.substr(4));
  EXPECT_EQ(pieces.value(), body_hash(text));
  EXPECT_NE(body_hash(text), body_hash(text.substr(0, 8)));
  EXPECT_NE(body_hash(std::string(1, '\0')), body_hash(""));
  EXPECT_NE(body_hash("ab"), body_hash("ba"));
}

TEST(BodiesTest, TheTagStandsWhereTheOffsetSaysAndSomethingFollowsIt) {
  std::mt19937_64 random(3);
  const std::string tag = tag_text(2, 9);
  std::size_t large = 0;
  for (int draw = 0; draw < 400; ++draw) {
    const Body body = make_body(random, tag, 256 * 1024);
    ASSERT_EQ(body.bytes.compare(body.tag_offset, tag.size(), tag), 0);
    // Strictly greater: at least one byte follows the tag, so a body cut right behind its tag
    // differs from the whole one.
    ASSERT_GT(body.bytes.size(), body.tag_offset + tag.size());
    ASSERT_EQ(body.bytes.find("{{"), body.tag_offset) << "only the tag opens with {{";
    ASSERT_LE(body.bytes.size(), 256u * 1024);
    large += body.bytes.size() > kCommonLargestBody;
  }
  EXPECT_GT(large, 0u) << "bodies over 64 KiB are sent, rarely";
}

}  // namespace
}  // namespace faults
