#include "perch_record.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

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
  PerchRecord record = parse_perch_record(R"({"extra":true,"state":"listener","vesk_id":"a"})");
  EXPECT_EQ(to_json_text(record),
            R"({"vesk_id":"a","pid":0,"mode":"listen","started":"","session_id":"",)"
            R"("state":"listener","extra":true})");
}

TEST(PerchRecord, RejectsWhatIsNotARecord) {
  for (const char* text : {"", "[]", "\"x\"", "{", R"({"pid":"12"})", R"({"vesk_id":3})",
                           R"({"state":null})", R"({"pid":1.5})"}) {
    EXPECT_THROW(parse_perch_record(text), std::runtime_error) << text;
  }
}

TEST(PerchRecord, TimestampIsUtcIso8601) {
  std::chrono::sys_days day = std::chrono::year{2026} / 1 / 2;
  EXPECT_EQ(utc_timestamp(day + std::chrono::hours(3) + std::chrono::minutes(4) +
                          std::chrono::seconds(5)),
            "2026-01-02T03:04:05Z");
}

}  // namespace
}  // namespace vesk
