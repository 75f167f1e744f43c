// Whether the process a perch record names still stands for its session.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// Whether process `pid` is alive and may be the one recorded as having set
// a perch up at `recorded_started` (the record's UTC "YYYY-MM-DDTHH:MM:SSZ",
// empty when unknown). A zombie is not alive, and a process that began after
// the record was written is another one that got the pid since. Where
// /proc/PID/stat cannot be read it falls back to whether the pid exists, so
// an unknown answer keeps a perch from being taken over.
bool recorded_process_is_running(std::int64_t pid, const std::string& recorded_started);

}  // namespace vesk
