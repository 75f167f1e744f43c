/*
 * Turns a PerchRecord into the text of info.json and back, and formats the UTC time stamp. Reading
 * checks the nesting depth, parses, takes the known members with their types checked and puts the
 * rest into extra; writing reverses this, with the known members first. is_known_member draws the
 * line between the two groups for both directions.
 */
#include "perch_record.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "files.h"
#include "json_depth.h"

namespace vesk {

namespace {

using Json = nlohmann::ordered_json;

// A missing member leaves the field at its default. One that is present with another type, null
// included, throws.
void take_string(const Json& object, const char* key, std::string& field) {
  auto found = object.find(key);
  if (found == object.end()) {
    return;
  }
  if (!found->is_string()) {
    throw std::runtime_error(std::string("info.json: '") + key + "' must be a string");
  }
  field = found->get<std::string>();
}

void take_pid(const Json& object, std::int64_t& field) {
  auto found = object.find("pid");
  if (found == object.end()) {
    return;
  }
  if (!found->is_number_integer()) {
    throw std::runtime_error("info.json: 'pid' must be an integer");
  }
  field = found->get<std::int64_t>();
}

// Must list the same names that to_json_text writes and parse_perch_record takes. A name missing
// here would also land in extra, and its old value would overwrite the field on the next write.
bool is_known_member(const std::string& key) {
  return key == "vesk_id" || key == "pid" || key == "mode" || key == "started" ||
         key == "session_id" || key == "state";
}

}  // namespace

std::string to_json_text(const PerchRecord& record) {
  Json object = Json::object();
  object["vesk_id"] = record.vesk_id;
  object["pid"] = record.pid;
  object["mode"] = record.mode;
  object["started"] = record.started;
  object["session_id"] = record.session_id;
  object["state"] = record.state;
  if (record.extra.is_object()) {
    for (const auto& [key, value] : record.extra.items()) {
      // Known names in extra are skipped, so they cannot replace the fields written above.
      if (!is_known_member(key)) {
        object[key] = value;
      }
    }
  }
  // Replacement instead of throwing: a session id with broken UTF-8 must not
  // make the perch impossible to set up.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Depth is counted on the raw text, so input nested too deep reaches neither the parser nor, by
// way of extra, a later dump().
PerchRecord parse_perch_record(std::string_view text) {
  if (json_nesting_exceeds(text, kMaxJsonNesting)) {
    throw std::runtime_error("info.json nests deeper than " + std::to_string(kMaxJsonNesting) +
                             " levels");
  }
  // Without exceptions, a syntax error yields a discarded value. That is not an object either, so
  // the next check covers both broken text and valid JSON such as "[]".
  Json object = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) {
    throw std::runtime_error("info.json is not a JSON object");
  }
  PerchRecord record;
  take_string(object, "vesk_id", record.vesk_id);
  take_pid(object, record.pid);
  take_string(object, "mode", record.mode);
  take_string(object, "started", record.started);
  take_string(object, "session_id", record.session_id);
  take_string(object, "state", record.state);
  for (const auto& [key, value] : object.items()) {
    if (!is_known_member(key)) {
      record.extra[key] = value;
    }
  }
  return record;
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  // Worked out from the calendar, not gmtime_r or strftime: the C library
  // reads the time zone files first even for UTC, on every message.
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day is never negative: one second before
  // the epoch gives 1969-12-31 and 23:59:59.
  sys_days day = floor<days>(when);
  year_month_day date{day};
  hh_mm_ss time{floor<seconds>(when - day)};
  char text[80];  // room for any int in each field, as the compiler counts
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace vesk
