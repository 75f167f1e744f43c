// The fault run's report: the seed, the count per class, what was allowed,
// the pace achieved, and for the first few violations of each class a
// witness: the delivery, every poll that could have handed the message over,
// and the faults that struck nearby.
#pragma once

#include <cstdint>
#include <string>

#include "faults/checker.h"
#include "faults/history.h"

namespace faults {

// The verdict and the exit code always say the same.
enum class Outcome {
  Holds = 0,     // every guarantee held
  Violated = 1,  // one was violated
  TooWeak = 3,   // none was violated, but too few deliveries were acknowledged to mean much
};
Outcome outcome_of(const Verdict& verdict, std::size_t min_acknowledged);
std::string_view outcome_name(Outcome outcome);

struct ReportContext {
  std::string tool;  // the whole command line that runs the tool
  std::string replay;  // the command line that runs the same schedule again
  std::string tool_version;  // the first line of the tool's --version
  std::string options_json;  // every option of the run, as a JSON object
  std::string shrink_json;   // what --shrink found, as a JSON object; empty without
  std::size_t min_acknowledged = 1;
  CheckSettings settings{};
  std::uint64_t seed = 0;
  bool faults = true;
  std::string fault_notes;  // faults that could not be injected here, and why
  double workload_seconds = 0;
  double total_seconds = 0;
  std::size_t runs_during_workload = 0;
  double own_cpu_seconds = 0;
  double children_cpu_seconds = 0;
  bool drain_completed = true;
};

inline constexpr std::size_t kWitnessesPerClass = 3;

std::string render_report(const History& history, const Verdict& verdict,
                          const ReportContext& context);

// One run as the transcript shows it, with the lines of its output around
// `tag` when it printed it.
std::string render_run(const History& history, std::size_t index, const std::string& tag);

}  // namespace faults
