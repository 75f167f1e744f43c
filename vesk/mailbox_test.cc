#include "mailbox.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(MessageName, RoundTripsAndSortsInSequenceOrder) {
  const MessageName names[] = {{1, false, "a"},
                               {9, true, "b.c"},
                               {10, false, "z-9"},
                               {18446744073709551615ull, true, "last"}};
  std::string previous;
  for (const MessageName& name : names) {
    std::string text = format_message_name(name);
    auto parsed = parse_message_name(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->sequence, name.sequence);
    EXPECT_EQ(parsed->deferred, name.deferred);
    EXPECT_EQ(parsed->sender, name.sender);
    EXPECT_LT(previous, text);
    previous = text;
  }
}

TEST(MessageName, IgnoresNamesThatAreNotMessages) {
  for (const char* name : {"", "x", "1.n.a", "0000000000000000000a.n.a", "00000000000000000001.x.a",
                           "00000000000000000001.n.", "00000000000000000001.n.-a",
                           "00000000000000000001.n.a/b", "00000000000000000001n.a"}) {
    EXPECT_FALSE(parse_message_name(name)) << name;
  }
}

}  // namespace
}  // namespace vesk
