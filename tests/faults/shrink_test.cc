// Shrinking against made-up runs: it finds the smallest size that still
// shows the violation, keeps a dimension the violation needs, and stays
// within its budget.

#include "faults/shrink.h"

#include <gtest/gtest.h>

namespace faults {
namespace {

TEST(ShrinkTest, FindsTheSmallestSizeThatStillShowsIt) {
  // Shows only with faults and at least 2 senders, one try in two.
  std::size_t calls = 0;
  const ShrinkResult result = shrink({16, 8, 4, true}, 2, 1000, [&](const RunSize& size) {
    ++calls;
    return size.faults && size.senders >= 2 && calls % 2 == 0;
  });
  EXPECT_EQ(result.smallest, (RunSize{1, 2, 1, true}));
  EXPECT_EQ(result.shown, 1u);
  EXPECT_EQ(result.tries, 2u);
  EXPECT_EQ(size_options(result.smallest), "--seconds 1 --senders 2 --perches 1");
  EXPECT_EQ(calls, 2 * result.steps.size());
}

TEST(ShrinkTest, AViolationThatNeverShowsAgainShrinksNothing) {
  const ShrinkResult result = shrink({10, 4, 3, true}, 3, 1000, [](const RunSize&) { return false; });
  EXPECT_EQ(result.smallest, (RunSize{10, 4, 3, true}));
  EXPECT_EQ(result.shown, 0u);
  EXPECT_EQ(result.steps.size(), 4u);  // one try of each dimension, each refused
}

TEST(ShrinkTest, StaysWithinItsBudget) {
  std::size_t calls = 0;
  shrink({64, 64, 32, true}, 3, 10, [&](const RunSize&) {
    ++calls;
    return true;
  });
  EXPECT_LE(calls, 10u);
  EXPECT_EQ(size_options({2, 1, 1, false}), "--seconds 2 --senders 1 --perches 1 --no-faults");
}

}  // namespace
}  // namespace faults
