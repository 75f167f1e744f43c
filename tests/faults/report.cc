#include "faults/report.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "faults/text.h"
#include "suite_text.h"

namespace faults {
namespace {

// Faults this close to a witness's runs are shown beside it.
constexpr double kNearbyMs = 100;
constexpr std::size_t kShownBytes = 600;
constexpr std::size_t kPollsShown = 4;

std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(signal);
}

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string ending(const Run& run) {
  if (run.failed_to_start) {
    return "could not start: " + run.standard_error;
  }
  std::string text = run.status.describe() + " after " +
                     fixed(run.end_ms - run.start_ms, 1) + " ms";
  if (run.hung) {
    text += " (overran its bound; killed by the checker)";
  }
  if (run.streams_held_open) {
    text += " (its streams were held open after it exited)";
  }
  return text;
}

// The lines of `output` around `position`.
std::string lines_around(const std::string& output, std::size_t position) {
  std::size_t start = position;
  for (int lines = 0; lines < 2 && start > 0; ++lines) {
    const std::size_t newline = output.rfind('\n', start - 1);
    start = newline == std::string::npos ? 0 : newline + (lines == 0 ? 0 : 1);
    if (newline == std::string::npos) {
      break;
    }
  }
  start = position > kShownBytes / 2 ? std::max(start, position - kShownBytes / 2) : start;
  const std::string_view rest(output.data() + start, output.size() - start);
  return (start > 0 ? "..." : "") + lossy_excerpt(rest, kShownBytes);
}

}  // namespace

std::string render_run(const History& history, std::size_t index, const std::string& tag) {
  const Run& run = history.runs[index];
  std::string text = "  [" + std::to_string(run.number) + "] " + offset_text(run.start_ms) + "  " +
                     run.actor + "  $ vesk";
  for (const std::string& argument : run.arguments) {
    text += " " + vesk_suite::shell_quoted(argument);
  }
  text += "\n";
  if (run.message) {
    const Message& message = history.messages[*run.message];
    text += "    input (" + std::to_string(message.body.size()) + " bytes): \"" +
            lossy_excerpt(message.body, 120) + "\"\n";
  }
  if (run.descriptor_limit) {
    text += "    descriptor limit: " + std::to_string(*run.descriptor_limit) + "\n";
  }
  if (run.disk_full) {
    text += "    started while the home's disk was full\n";
  }
  for (const SignalSent& sent : run.signals) {
    text += "    " + offset_text(sent.at_ms) + " sent " + signal_name(sent.signal) +
            (sent.at_first_output ? " as its first output arrived" : "") + "\n";
  }
  text += "    ended: " + ending(run) + " at " + offset_text(run.end_ms) + "\n";
  if (run.kind == RunKind::Poll) {
    const std::size_t found = tag.empty() ? std::string::npos : run.standard_output.find(tag);
    if (found != std::string::npos) {
      text += "    stdout (" + std::to_string(run.standard_output.size()) + " bytes) around " +
              tag + ": \"" + lines_around(run.standard_output, found) + "\"\n";
    } else {
      text += "    stdout (" + std::to_string(run.standard_output.size()) + " bytes)" +
              (tag.empty() ? "" : ", without " + tag) + ": \"" +
              lossy_excerpt(run.standard_output, 160) + "\"\n";
    }
  }
  if (!run.standard_error.empty() && !run.failed_to_start) {
    text += "    stderr: \"" + lossy_excerpt(run.standard_error, 300) + "\"\n";
  }
  return text;
}

namespace {

// The runs a witness shows: those that make the finding, and for a message
// the polls of its perch that could have handed it over.
std::vector<std::size_t> witness_runs(const History& history, const Finding& finding) {
  std::set<std::size_t> runs(finding.runs.begin(), finding.runs.end());
  if (finding.message) {
    const Message& message = history.messages[*finding.message];
    const double sent = history.runs[message.run].start_ms;
    std::size_t shown = 0;
    for (std::size_t index = 0; index < history.runs.size() && shown < kPollsShown; ++index) {
      const Run& run = history.runs[index];
      if (run.kind == RunKind::Poll && run.perch == message.perch && run.end_ms >= sent) {
        runs.insert(index);
        ++shown;
      }
    }
  }
  return {runs.begin(), runs.end()};
}

std::string nearby_faults(const History& history, const std::vector<std::size_t>& shown) {
  if (shown.empty()) {
    return {};
  }
  double from = history.runs[shown.front()].start_ms;
  double to = 0;
  for (std::size_t index : shown) {
    from = std::min(from, history.runs[index].start_ms);
    to = std::max(to, history.runs[index].end_ms);
  }
  from -= kNearbyMs;
  to += kNearbyMs;
  const std::set<std::size_t> witness(shown.begin(), shown.end());
  std::vector<std::pair<double, std::string>> faults;
  const auto run_name = [](const Run& run) {
    return "[" + std::to_string(run.number) + "] vesk " + std::string(kind_name(run.kind)) +
           (run.perch.empty() ? "" : " " + run.perch);
  };
  for (std::size_t index = 0; index < history.runs.size(); ++index) {
    const Run& run = history.runs[index];
    if (witness.count(index) != 0) {
      continue;
    }
    for (const SignalSent& sent : run.signals) {
      if (sent.at_ms >= from && sent.at_ms <= to) {
        faults.emplace_back(sent.at_ms, signal_name(sent.signal) + " to " + run_name(run) + " (" +
                                            run.actor + ")");
      }
    }
    if ((run.kind == RunKind::Stop || run.kind == RunKind::CleanupSession) &&
        run.end_ms >= from && run.start_ms <= to) {
      faults.emplace_back(run.start_ms, run_name(run) + ", " + ending(run));
    }
  }
  for (const FaultEvent& event : history.events) {
    if (event.at_ms >= from && event.at_ms <= to) {
      faults.emplace_back(event.at_ms, event.text);
    }
  }
  std::stable_sort(faults.begin(), faults.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  std::string text;
  for (const auto& [at_ms, what] : faults) {
    text += "    " + offset_text(at_ms) + " " + what + "\n";
  }
  return text.empty() ? "  faults nearby: none\n" : "  faults nearby:\n" + text;
}

std::string render_finding(const History& history, const Finding& finding) {
  std::string tag;
  std::string text = "- " + std::string(violation_name(finding.kind)) + ": ";
  if (finding.message) {
    const Message& message = history.messages[*finding.message];
    tag = message.tag;
    text += tag + " (sender " + std::to_string(message.sender) + ", message " +
            std::to_string(message.sequence) + ", to " + message.perch + "), ";
  }
  text += finding.detail + "\n";
  const std::vector<std::size_t> shown = witness_runs(history, finding);
  for (std::size_t index : shown) {
    text += render_run(history, index, tag);
  }
  return text + nearby_faults(history, shown);
}

}  // namespace

std::string render_report(const History& history, const Verdict& verdict,
                          const ReportContext& context) {
  std::string text = "vesk fault run: seed " + std::to_string(context.seed) + ", " +
                     (context.faults ? "with faults" : "without faults (--no-faults)") + "\n";
  text += "tool: " + context.tool + "\n";
  if (!context.fault_notes.empty()) {
    text += context.fault_notes;
  }
  const double runs_per_second =
      context.workload_seconds > 0 ? context.runs_during_workload / context.workload_seconds : 0;
  const double total_cpu = context.own_cpu_seconds + context.children_cpu_seconds;
  text += "pace: " + std::to_string(context.runs_during_workload) + " runs in " +
          fixed(context.workload_seconds, 1) + " s (" + fixed(runs_per_second, 1) +
          " ops/s), then a fault-free drain; " + fixed(context.total_seconds, 1) + " s in all\n";
  text += "checker CPU: " + fixed(context.own_cpu_seconds, 2) + " s of " + fixed(total_cpu, 2) +
          " s (" + fixed(total_cpu > 0 ? 100 * context.own_cpu_seconds / total_cpu : 0, 1) + " %)\n";
  text += "messages: " + std::to_string(verdict.messages_sent) + " sent, " +
          std::to_string(verdict.acknowledged) + " acknowledged, " +
          std::to_string(verdict.handed_over) + " handed over\n";
  if (!context.drain_completed) {
    text += "the final drain did not complete: some perch never handed its marker over\n";
  }
  text += "violations:\n";
  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    const auto violation = static_cast<Violation>(kind);
    text += "  " + std::string(violation_name(violation)) + ": " +
            std::to_string(verdict.count(violation)) + "\n";
  }
  const Allowed& allowed = verdict.allowed;
  text += "allowed, counted apart:\n";
  text += "  printed by polls that did not exit 0 (not a hand-over): " +
          std::to_string(allowed.printed_by_failed_polls) + "\n";
  text += "  discarded with a stopped perch: " + std::to_string(allowed.discarded_by_stop) + "\n";
  text += "  unacknowledged deliveries that arrived once: " +
          std::to_string(allowed.unacknowledged_arrived) + "\n";
  text += "  printed right before a SIGKILL, then gone (the one-step window): " +
          std::to_string(allowed.printed_then_killed) + "\n";
  text += "  empty bodies, which carry no tag (not checked): " +
          std::to_string(allowed.untracked_bodies) + "\n";

  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    std::size_t shown = 0;
    for (const Finding& finding : verdict.findings) {
      if (static_cast<std::size_t>(finding.kind) != kind || shown == kWitnessesPerClass) {
        continue;
      }
      if (shown == 0) {
        text += "\nwitnesses of " + std::string(violation_name(finding.kind)) + " (the first " +
                std::to_string(std::min(kWitnessesPerClass, verdict.counts[kind])) + " of " +
                std::to_string(verdict.counts[kind]) + "):\n";
      }
      text += render_finding(history, finding);
      ++shown;
    }
  }
  text += "\nverdict: " + std::string(verdict.holds() ? "HOLDS" : "VIOLATED") + "\n";
  text += "replay: --seed " + std::to_string(context.seed) +
          " repeats the schedule of operations and faults; the machine's timing still varies, "
          "so a replay may not meet the same race\n";
  return text;
}

}  // namespace faults
