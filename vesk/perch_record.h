// info.json: the record of one perch. Other tools read and write these files
// too, so members this code does not know are carried through a rewrite.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk {

// `state` of a perch that listens for its session. Worker perches, marked
// "working", belong to helpers and never stand for the session itself.
inline constexpr std::string_view kListenerState = "listener";
inline constexpr std::string_view kWorkerState = "working";

struct PerchRecord {
  std::string vesk_id;
  std::int64_t pid = 0;  // the session process that set the perch up
  std::string mode = "listen";
  std::string started;     // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string session_id;  // VESK_SESSION_ID at setup; "" when unset
  std::string state = std::string(kListenerState);
  // Unknown members in the order read; written after the known ones.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  bool is_worker() const { return state == kWorkerState; }
};

// Compact JSON, known members first in a fixed order.
std::string to_json_text(const PerchRecord& record);

// Throws std::runtime_error when `text` is not a JSON object, nests deeper
// than kMaxJsonNesting or a known member has the wrong type. Missing members
// keep their defaults.
PerchRecord parse_perch_record(std::string_view text);

std::string utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace vesk
