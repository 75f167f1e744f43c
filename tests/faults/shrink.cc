/*
 * Shrinks greedily: shrink() asks smaller() for one candidate per dimension, judges it through the
 * caller's callback, and builds on an accepted candidate at once. A candidate counts as accepted
 * when one of its tries shows the violation. Passes over the four dimensions repeat until one
 * accepts nothing.
 */
#include "faults/shrink.h"

#include <array>
#include <optional>

namespace faults {
namespace {

// One step smaller along one dimension, or nothing when it is already least.
std::optional<RunSize> smaller(const RunSize& size, int dimension) {
  RunSize next = size;
  switch (dimension) {
    case 0:
      next.faults = false;
      break;
    case 1:
      next.seconds = size.seconds / 2;
      break;
    case 2:
      next.senders = size.senders / 2;
      break;
    default:
      next.perches = size.perches / 2;
      break;
  }
  // Halving 1 gives 0, which is refused, so 5 seconds can go to 2, then 1, and no further. The
  // comparison catches faults that were already off.
  if (next.seconds < 1 || next.senders < 1 || next.perches < 1 || next == size) {
    return std::nullopt;
  }
  return next;
}

}  // namespace

std::string size_options(const RunSize& size) {
  return "--seconds " + std::to_string(size.seconds) + " --senders " +
         std::to_string(size.senders) + " --perches " + std::to_string(size.perches) +
         (size.faults ? "" : " --no-faults");
}

ShrinkResult shrink(const RunSize& start, std::size_t tries, std::size_t budget,
                    const std::function<bool(const RunSize&)>& shows) {
  ShrinkResult result;
  result.smallest = start;
  std::size_t runs = 0;
  for (bool progress = true; progress;) {
    progress = false;
    for (int dimension = 0; dimension < 4; ++dimension) {
      const std::optional<RunSize> candidate = smaller(result.smallest, dimension);
      // A candidate starts only if all its tries fit: with 3 tries and a budget of 10, three
      // candidates use 9 runs and a fourth is skipped.
      if (!candidate || runs + tries > budget) {
        continue;
      }
      ShrinkStep step{*candidate, 0, tries};
      for (std::size_t attempt = 0; attempt < tries; ++attempt) {
        step.shown += shows(*candidate) ? 1 : 0;
      }
      runs += tries;
      result.steps.push_back(step);
      if (step.shown > 0) {
        result.smallest = *candidate;
        result.shown = step.shown;
        result.tries = step.tries;
        progress = true;
      }
    }
  }
  return result;
}

}  // namespace faults
