// The fault run's workload: concurrent senders that each wait for their
// acknowledgement before sending again, one consumer per perch polling in a
// loop, list/session-resume/cleanup-session beside them, and, with faults,
// termination signals at random moments, perches stopped and set up again, a
// full disk and low descriptor limits. Every choice comes from the seed; the
// timing of the machine still varies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults/history.h"

namespace faults {

struct WorkloadSettings {
  std::vector<std::string> tool_command;  // the wrapper's words, then the tool's path
  std::vector<std::string> environment;   // for every run: "NAME=value"
  std::string home;                       // every run's working directory
  std::uint64_t seed = 1;
  double seconds = 10;
  int senders = 4;
  int perches = 3;
  bool faults = true;
  // The largest body sent; one in a hundred is larger than 64 KiB.
  std::size_t largest_body = 1024 * 1024;
  // A run other than a waiting poll must end within this.
  std::chrono::seconds run_bound{30};
  // A file on the home's (small) file system that may be grown until the disk
  // is full; none where no such file system could be had.
  std::optional<std::string> disk_filler;
};

struct WorkloadResult {
  History history;
  double workload_seconds = 0;  // the faulty part, before the drain
  double total_seconds = 0;
  std::size_t runs_during_workload = 0;
  bool drain_completed = false;
  // Why the perches could not be set up at the start; nothing else ran then.
  std::optional<std::string> setup_failure;
};

WorkloadResult run_workload(const WorkloadSettings& settings);

}  // namespace faults
