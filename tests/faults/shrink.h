// Shrinking a failing fault run: fewer seconds, senders and perches, and no
// faults, for as long as a smaller run still shows the violation. Timing
// varies from run to run, so each candidate gets several tries and counts
// as showing it when any of them does; the count is kept for the report.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace faults {

struct RunSize {
  int seconds = 10;
  int senders = 4;
  int perches = 3;
  bool faults = true;

  bool operator==(const RunSize&) const = default;
};

// "--seconds 2 --senders 1 --perches 1", and " --no-faults" without faults.
std::string size_options(const RunSize& size);

struct ShrinkStep {
  RunSize size;
  std::size_t shown = 0;  // of `tries`
  std::size_t tries = 0;
};

struct ShrinkResult {
  RunSize smallest;
  std::size_t shown = 0;  // how many tries of the smallest showed it
  std::size_t tries = 0;
  std::vector<ShrinkStep> steps;  // every candidate tried, in order
};

// `shows` makes one run of the given size and says whether it showed the
// violation. At most `budget` runs are made in all.
ShrinkResult shrink(const RunSize& start, std::size_t tries, std::size_t budget,
                    const std::function<bool(const RunSize&)>& shows);

}  // namespace faults
