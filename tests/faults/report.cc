/*
 * Turns a History and its Verdict into the text a reader judges the run by. render_report() lays
 * out pace, counts, timings and allowed cases, then groups the findings by kind and has
 * render_finding() print a few of each: it picks the runs to show, prints each through
 * render_run() and adds the faults that fell near them. Runs, messages and frames are referred to
 * by index, so the verdict must have been made from the very history passed in. outcome_of()
 * decides the closing word, which depends on how much was acknowledged as well as on violations.
 */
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

// sigabbrev_np gives the name without "SIG", and null for a signal it has no name for, which is
// then shown by number.
std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(signal);
}

// snprintf cuts an overlong number at 31 characters and does not overrun the buffer. Example:
// fixed(1234.56, 1) is "1234.6".
std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A run that failed to start has no status or duration worth showing, so its error text stands in
// for both. The notes on a hung run and on held streams can appear together.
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

// A poll's output as far as the checker kept it: around `tag` when it
// printed it, else its first bytes.
std::string output_text(const Run& run, const std::string& tag) {
  const OutputRecord& output = run.output;
  std::string text = "    stdout (" + std::to_string(output.bytes) + " bytes" +
                     (output.last_ms ? ", last byte at " + offset_text(*output.last_ms) : "") +
                     ")";
  const auto found = std::find_if(output.tags.begin(), output.tags.end(),
                                  [&](const TagSighting& sighting) { return sighting.tag == tag; });
  if (tag.empty() || found == output.tags.end()) {
    text += (tag.empty() ? "" : ", without " + tag) + std::string(": \"") +
            lossy_excerpt(output.head, 160) + "\"\n";
  } else {
    // `before` is the kept text just ahead of the tag. A tag at byte 5000 with 200 bytes kept gets
    // a leading "...", while one at byte 40 with 40 kept does not, since nothing is left out.
    text += " around " + tag + ": \"" + (found->position > found->before.size() ? "..." : "") +
            lossy_excerpt(found->before + found->tag, kShownBytes) + "...\"" +
            (found->intact ? "" : " (its body is not whole)") + "\n";
    // Rebuilds the frame header from its parsed parts, for instance "__FROM__:s1 12, body at byte
    // 15"; a tag seen in output without frames has none.
    if (found->frame) {
      const Frame& frame = output.frames[*found->frame];
      text += "    in the frame " + std::string(frame.reply_to ? "__REPLY_TO__:" : "__FROM__:") +
              lossy_excerpt(frame.sender, 64) + " " + std::to_string(frame.length) +
              (frame.deferred ? " deferred" : "") + ", body at byte " +
              std::to_string(frame.body_start) + "\n";
    }
  }
  if (output.framing_error) {
    text += "    frames: " + lossy_excerpt(*output.framing_error, 200) + "\n";
  }
  if (output.overflow) {
    text += "    overflow: " + *output.overflow + "\n";
  }
  return text;
}

}  // namespace

// `index` is the place in history.runs; the number in brackets is the run's own. An empty `tag`
// asks for the output's first bytes instead of those around a tag.
std::string render_run(const History& history, std::size_t index, const std::string& tag) {
  const Run& run = history.runs[index];
  std::string text = "  [" + std::to_string(run.number) + "] " + offset_text(run.start_ms) + "  " +
                     run.actor + "  $ vesk";
  for (const std::string& argument : run.arguments) {
    text += " " + vesk_suite::shell_quoted(argument);
  }
  text += "\n";
  // body_start holds just the beginning of the body, so the size comes from body_size, and "..."
  // is added when the body is longer than what was kept.
  if (run.message) {
    const Message& message = history.messages[*run.message];
    text += "    input (" + std::to_string(message.body_size) + " bytes): \"" +
            lossy_excerpt(message.body_start, 120) +
            (message.body_size > message.body_start.size() ? "..." : "") + "\"\n";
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
    text += output_text(run, tag);
  }
  // For a failed start ending() has already printed this text.
  if (!run.standard_error.empty() && !run.failed_to_start) {
    text += "    stderr: \"" + lossy_excerpt(run.standard_error, 300) + "\"\n";
  }
  return text;
}

namespace {

// The runs a witness shows: those that make the finding, and for a message
// the polls of its perch that could have handed it over.
std::vector<std::size_t> witness_runs(const History& history, const Finding& finding) {
  // A set, so a poll already named by the finding is shown once, and the runs come out in the
  // order of the history.
  std::set<std::size_t> runs(finding.runs.begin(), finding.runs.end());
  if (finding.message) {
    const Message& message = history.messages[*finding.message];
    const double sent = history.runs[message.run].start_ms;
    std::size_t shown = 0;
    for (std::size_t index = 0; index < history.runs.size() && shown < kPollsShown; ++index) {
      const Run& run = history.runs[index];
      // A poll that ended before the delivery began cannot have received the message. Example:
      // with the delivery started at 500 ms, a poll that ran from 200 to 450 is left out and one
      // from 200 to 510 is kept.
      if (run.kind == RunKind::Poll && run.perch == message.perch && run.end_ms >= sent) {
        runs.insert(index);
        // Counts polls the finding already names as well, so the search adds four at most.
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
  // Runs spanning 500 to 900 ms give a window of 400 to 1000, both ends included.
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
    // render_run() has already shown these runs with their signals.
    if (witness.count(index) != 0) {
      continue;
    }
    for (const SignalSent& sent : run.signals) {
      if (sent.at_ms >= from && sent.at_ms <= to) {
        faults.emplace_back(sent.at_ms, signal_name(sent.signal) + " to " + run_name(run) + " (" +
                                            run.actor + ")");
      }
    }
    // A stop lasts a while, so overlap with the window is enough: with a window from 400 ms, one
    // that ran from 200 to 450 is listed, at its start of 200.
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
  // Signals, stops and events were gathered one source after another; sorting makes one timeline
  // of them and keeps ties in the order they were gathered.
  std::stable_sort(faults.begin(), faults.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  std::string text;
  for (const auto& [at_ms, what] : faults) {
    text += "    " + offset_text(at_ms) + " " + what + "\n";
  }
  return text.empty() ? "  faults nearby: none\n" : "  faults nearby:\n" + text;
}

std::string render_finding(const History& history, const Finding& finding) {
  // Stays empty for a finding without a message, which makes the polls show their first bytes.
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

// A violation outweighs a thin sample, so it is asked first. The floor is at least 1: with
// min_acknowledged 0 and nothing acknowledged the result is TooWeak, as an idle run shows nothing.
Outcome outcome_of(const Verdict& verdict, std::size_t min_acknowledged) {
  if (!verdict.holds()) {
    return Outcome::Violated;
  }
  return verdict.acknowledged < std::max<std::size_t>(min_acknowledged, 1) ? Outcome::TooWeak
                                                                          : Outcome::Holds;
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Holds: return "HOLDS";
    case Outcome::Violated: return "VIOLATED";
    case Outcome::TooWeak: return "TOO WEAK";
  }
  return "?";
}

namespace {

std::string spread_text(const Spread& spread) {
  if (spread.samples == 0) {
    return "no samples";
  }
  return "p50 " + fixed(spread.p50, 1) + " ms, p90 " + fixed(spread.p90, 1) + " ms, p99 " +
         fixed(spread.p99, 1) + " ms, max " + fixed(spread.max, 1) + " ms (" +
         std::to_string(spread.samples) + ")";
}

// The rule of three: with n trials and no failure, a failure rate above 3/n
// would have shown at least once with 95 % confidence.
std::string power_text(const Verdict& verdict) {
  const std::size_t lost = verdict.count(Violation::Lost);
  // Also keeps the 3/n further down from dividing by zero.
  if (verdict.acknowledged == 0) {
    return "power: nothing was acknowledged, so nothing about loss was shown\n";
  }
  if (lost > 0) {
    return "power: " + std::to_string(lost) + " of " + std::to_string(verdict.acknowledged) +
           " acknowledged messages lost\n";
  }
  // For 3000 acknowledged messages this is 0.001, printed as "0.100 %".
  const double bound = 3.0 / static_cast<double>(verdict.acknowledged);
  return "power: " + std::to_string(verdict.acknowledged) +
         " acknowledged and none lost: a loss rate above " + fixed(100 * bound, 3) +
         " % (3/" + std::to_string(verdict.acknowledged) +
         ") would have shown with 95 % confidence\n";
}

// One line for each command in the verdict's map. A run the checker ended itself has a column of
// its own, so that it is not read as the tool failing.
std::string availability_text(const Verdict& verdict) {
  std::string text = "availability (runs: succeeded / failed / ended by the checker / other):\n";
  for (const auto& [command, counts] : verdict.availability) {
    text += "  " + command + ": " + std::to_string(counts.runs) + " runs: " +
            std::to_string(counts.succeeded) + " / " + std::to_string(counts.failed) + " / " +
            std::to_string(counts.killed) + " / " + std::to_string(counts.other) + "\n";
  }
  return text;
}

std::string allowed_text(const Allowed& allowed) {
  std::string text = "allowed, counted apart:\n";
  const auto line = [&](const std::string& what, std::size_t count) {
    text += "  " + what + ": " + std::to_string(count) + "\n";
  };
  line("printed by polls that did not exit 0 (not a hand-over)", allowed.printed_by_failed_polls);
  line("discarded with a stopped perch (by " + std::to_string(allowed.stops_excusing) +
           " stops, each within what it said it discarded)",
       allowed.discarded_by_stop);
  line("printed whole right before a SIGKILL, then all gone (the one-step window; from " +
           std::to_string(allowed.polls_excused) + " of " +
           std::to_string(allowed.kills_after_output) + " polls SIGKILLed after printing)",
       allowed.printed_then_killed);
  line("unacknowledged deliveries that arrived once", allowed.unacknowledged_arrived);
  line("unacknowledged deliveries that never arrived", allowed.unacknowledged_never_arrived);
  line("deliveries that failed with a fault near them", allowed.failed_under_faults);
  line("bodies handed over in a format of the tool's own (bodies checked, frames not)",
       allowed.unframed_hand_overs);
  line("empty bodies, which carry no tag (not checked)", allowed.untracked_bodies);
  line("undetermined: acknowledged to a perch whose drain never completed", allowed.undetermined);
  return text;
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
  // The checker's share is its own time over its own plus the children's: 2 s against 38 s gives
  // 5.0 %. With no CPU time at all it is printed as 0.
  const double total_cpu = context.own_cpu_seconds + context.children_cpu_seconds;
  text += "pace: " + std::to_string(context.runs_during_workload) + " runs in " +
          fixed(context.workload_seconds, 1) + " s (" + fixed(runs_per_second, 1) +
          " ops/s), then a fault-free drain; " + fixed(context.total_seconds, 1) + " s in all\n";
  text += "checker CPU: " + fixed(context.own_cpu_seconds, 2) + " s of " + fixed(total_cpu, 2) +
          " s (" + fixed(total_cpu > 0 ? 100 * context.own_cpu_seconds / total_cpu : 0, 1) + " %)\n";
  text += "messages: " + std::to_string(verdict.messages_sent) + " sent, " +
          std::to_string(verdict.acknowledged) + " acknowledged, " +
          std::to_string(verdict.handed_over) + " handed over\n";
  text += power_text(verdict);
  // The undetermined count further down belongs with this line: it holds messages acknowledged to
  // such a perch.
  if (!context.drain_completed) {
    text += "the final drain did not complete: some perch never handed its marker over\n";
  }
  text += "wake (acknowledged to a waiting poll's first output; bound " +
          fixed(context.settings.wake_bound_ms, 0) + " ms): " + spread_text(verdict.wake) + "\n";
  text += "hand-over (acknowledged to the exit 0 of the poll that handed it over): " +
          spread_text(verdict.hand_over) + "\n";
  text += "window (a hand-over's last output byte to its exit; median bound " +
          fixed(context.settings.window_bound_ms, 0) + " ms): " + spread_text(verdict.window) +
          "\n";
  text += availability_text(verdict);
  text += "violations:\n";
  // Kinds with no violation are listed too, as 0. The cast relies on Violation's values running
  // from 0 to kViolationKinds - 1 without a gap, the same numbers that index verdict.counts.
  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    const auto violation = static_cast<Violation>(kind);
    text += "  " + std::string(violation_name(violation)) + ": " +
            std::to_string(verdict.count(violation)) + "\n";
  }
  text += allowed_text(verdict.allowed);

  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    std::size_t shown = 0;
    for (const Finding& finding : verdict.findings) {
      if (static_cast<std::size_t>(finding.kind) != kind || shown == kWitnessesPerClass) {
        continue;
      }
      // The heading waits for the first witness, so a kind without findings gets none. The min()
      // keeps it true for small counts: with a count of 2 and a larger kWitnessesPerClass it reads
      // "the first 2 of 2".
      if (shown == 0) {
        text += "\nwitnesses of " + std::string(violation_name(finding.kind)) + " (the first " +
                std::to_string(std::min(kWitnessesPerClass, verdict.counts[kind])) + " of " +
                std::to_string(verdict.counts[kind]) + "):\n";
      }
      text += render_finding(history, finding);
      ++shown;
    }
  }
  const Outcome outcome = outcome_of(verdict, context.min_acknowledged);
  text += "\nverdict: " + std::string(outcome_name(outcome));
  if (outcome == Outcome::TooWeak) {
    // The same floor of 1 as in outcome_of(); the two must change together, or the number printed
    // would not be the one applied.
    text += " (" + std::to_string(verdict.acknowledged) + " acknowledged, fewer than the " +
            std::to_string(std::max<std::size_t>(context.min_acknowledged, 1)) +
            " --min-acknowledged asks for)";
  }
  text += "\n";
  // Falls back to the seed alone when the context brings no replay text of its own.
  text += "replay: " + (context.replay.empty() ? "--seed " + std::to_string(context.seed)
                                                : context.replay) +
          "\n  repeats the schedule of operations and faults; the machine's timing still "
          "varies, so a replay may not meet the same race\n";
  return text;
}

}  // namespace faults
