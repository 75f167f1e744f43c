/*
 * Tests how perch records are written, read back and rejected, along with the time stamp format
 * and the nesting check that guards the parser. Several tests compare whole JSON texts, so member
 * order and spacing count as well as values.
 */
#include "perch_record.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "json_depth.h"

namespace vesk {
namespace {

TEST(PerchRecord, WritesMembersInFixedOrderAsCompactJson) {
  PerchRecord record;
  record.vesk_id = "testbird";
  record.pid = 999999;
  record.started = "2026-01-01T00:00:00Z";
  record.session_id = "test-session";
  EXPECT_EQ(to_json_text(record),
            R"({"vesk_id":"testbird","pid":999999,"mode":"listen",)"
            R"("started":"2026-01-01T00:00:00Z","session_id":"test-session","state":"listener"})");
}

// The text already has the known members in writing order, so the round trip must return it byte
// for byte. "zeta" stands before "alpha" to show that unknown members are not sorted.
TEST(PerchRecord, RoundTripKeepsUnknownMembersInOrder) {
  const std::string text =
      R"({"vesk_id":"w1","pid":12,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
      R"("session_id":"s","state":"working","zeta":[1,2],"alpha":{"k":"v"}})";
  PerchRecord record = parse_perch_record(text);
  EXPECT_EQ(record.vesk_id, "w1");
  EXPECT_EQ(record.pid, 12);
  EXPECT_EQ(record.session_id, "s");
  EXPECT_TRUE(record.is_worker());
  EXPECT_EQ(to_json_text(record), text);
}

TEST(PerchRecord, UnknownMembersFollowKnownOnesWhateverTheInputOrder) {
  // The members left out of the input come back with the defaults of PerchRecord, such as pid 0
  // and mode "listen".
  PerchRecord record = parse_perch_record(R"({"extra":true,"state":"listener","vesk_id":"a"})");
  EXPECT_EQ(to_json_text(record),
            R"({"vesk_id":"a","pid":0,"mode":"listen","started":"","session_id":"",)"
            R"("state":"listener","extra":true})");
}

TEST(PerchRecord, RejectsWhatIsNotARecord) {
  // "" and "{" fail to parse, "[]" and "\"x\"" parse but are not objects, and the others give a
  // known member the wrong type. A null state is an error, not a missing member.
  for (const char* text : {"", "[]", "\"x\"", "{", R"({"pid":"12"})", R"({"vesk_id":3})",
                           R"({"state":null})", R"({"pid":1.5})"}) {
    EXPECT_THROW(parse_perch_record(text), std::runtime_error) << text;
  }
}

TEST(PerchRecord, TimestampIsUtcIso8601) {
  // Single-digit month, day, hour, minute and second show that each field is padded with a zero.
  std::chrono::sys_days day = std::chrono::year{2026} / 1 / 2;
  EXPECT_EQ(utc_timestamp(day + std::chrono::hours(3) + std::chrono::minutes(4) +
                          std::chrono::seconds(5)),
            "2026-01-02T03:04:05Z");
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  // The limit itself is still allowed: "[[]]" passes with 2 and exceeds 1. In "]]]][[" the closers
  // leave the depth at zero, so the two openers reach 2. In the escaped-backslash case the string
  // ends after the backslash pair, and the brackets behind it reach level 3 against a limit of 2.
  const struct {
    std::string text;
    std::size_t limit;
    bool exceeds;
  } cases[] = {
      {"", 0, false},
      {"12", 0, false},
      {"{}", 0, true},
      {"{}", 1, false},
      {"[[]]", 1, true},
      {"[[]]", 2, false},
      {"[[],[],{}]", 2, false},  // siblings do not add up
      {R"({"a":{"b":[1]}})", 2, true},
      {R"({"a":{"b":[1]}})", 3, false},
      {R"(["[[[[{{{{"])", 1, false},
      {R"(["\"[[[["])", 1, false},  // an escaped quote does not end the string
      {R"(["\\",[[]]])", 2, true},  // an escaped backslash does
      {R"(["\\\"[[",[]])", 2, false},
      {"]]]][[", 1, true},  // stray closers give no credit
      {std::string(10'000, '[') + std::string(10'000, ']'), kMaxJsonNesting, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), c.exceeds)
        << c.text.substr(0, 40) << " with limit " << c.limit;
  }
}

TEST(PerchRecord, RecordNestedTooDeepIsDamaged) {
  // For depth 3 this gives two nested arrays inside the object. The depth must be at least 1,
  // because depth - 1 is unsigned and would wrap at 0.
  auto record_with_depth = [](std::size_t depth) {
    // The record object itself is the first level.
    return R"({"vesk_id":"a","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  EXPECT_EQ(parse_perch_record(record_with_depth(kMaxJsonNesting)).vesk_id, "a");
  // One level over the limit pins the boundary, and 100000 levels show that extreme nesting ends
  // in the same error.
  for (std::size_t depth : {kMaxJsonNesting + 1, std::size_t{100'000}}) {
    try {
      parse_perch_record(record_with_depth(depth));
      ADD_FAILURE() << "accepted a record " << depth << " levels deep";
    } catch (const std::runtime_error& error) {
      // Other damage throws runtime_error too, so the message is checked to prove that the depth
      // check fired.
      EXPECT_NE(std::string(error.what()).find("deeper than"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace vesk
