/*
 * Builds the machine-readable outcome of a fault run as one JSON text, by plain string appending.
 * render_result writes the fields in a fixed order and hands nested objects to the small helpers
 * above it; a finding looks up its message and its runs by index in the history. Nothing is kept
 * between calls and nothing is written to disk here: the caller gets the text. Commas and brackets
 * are placed by hand, so a new field must bring its own leading comma. Strings pass through
 * json_string or json_bytes, while the options and the shrink outcome arrive as ready JSON and go
 * in unchanged.
 */
#include "faults/result.h"

#include <cstdio>

#include "faults/text.h"

namespace faults {
namespace {

// Rounds to three decimals, so 12.34567 becomes 12.346, and the text goes in unquoted as a JSON
// number.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string boolean(bool value) { return value ? "true" : "false"; }

// The percentiles are written even when samples is 0, so a reader has to look at samples first.
std::string spread_json(const Spread& spread) {
  return "{\"samples\":" + std::to_string(spread.samples) + ",\"p50\":" + number(spread.p50) +
         ",\"p90\":" + number(spread.p90) + ",\"p99\":" + number(spread.p99) +
         ",\"max\":" + number(spread.max) + "}";
}

std::string run_json(const Run& run) {
  std::string text = "{\"run\":" + std::to_string(run.number) + ",\"actor\":" +
                     json_string(run.actor) + ",\"kind\":" + json_string(kind_name(run.kind)) +
                     ",\"arguments\":[";
  // The comma goes before each element but the first: no arguments give [], two give ["a","b"].
  for (std::size_t index = 0; index < run.arguments.size(); ++index) {
    text += (index ? "," : "") + json_bytes(run.arguments[index]);
  }
  text += "],\"start_ms\":" + number(run.start_ms) + ",\"end_ms\":" + number(run.end_ms) +
          ",\"exit_code\":" + std::to_string(run.status.code) +
          ",\"exit_signal\":" + std::to_string(run.status.signal) + ",\"signals_sent\":[";
  // These are the signals recorded as sent to the run, with their times; exit_signal above comes
  // from the exit status, so a run can show one without the other.
  for (std::size_t index = 0; index < run.signals.size(); ++index) {
    // The std::string is needed here: what follows is a literal, and two character pointers cannot
    // be added. In the other loops the right-hand side is already a string.
    text += std::string(index ? "," : "") + "{\"signal\":" +
            std::to_string(run.signals[index].signal) +
            ",\"at_ms\":" + number(run.signals[index].at_ms) + "}";
  }
  text += "],\"stdout_bytes\":" + std::to_string(run.output.bytes) + ",\"tags_printed\":[";
  for (std::size_t index = 0; index < run.output.tags.size(); ++index) {
    text += (index ? "," : "") + json_string(run.output.tags[index].tag);
  }
  // The cut at 2048 counts raw bytes before encoding, so the JSON text can be longer. Shorter
  // output is taken whole.
  return text + "],\"stderr\":" + json_bytes(run.standard_error.substr(0, 2048)) + "}";
}

std::string finding_json(const History& history, const Finding& finding) {
  std::string text = "{\"class\":" + json_string(violation_name(finding.kind)) +
                     ",\"detail\":" + json_bytes(finding.detail);
  // A finding that concerns no single message has no "message" field at all, rather than a null
  // one.
  if (finding.message) {
    // The index is not checked, so the history must be the one the verdict was drawn from.
    const Message& message = history.messages[*finding.message];
    text += ",\"message\":{\"tag\":" + json_string(message.tag) +
            ",\"perch\":" + json_string(message.perch) + ",\"from\":" + json_bytes(message.from) +
            ",\"sender\":" + std::to_string(message.sender) +
            ",\"sequence\":" + std::to_string(message.sequence) +
            ",\"body_bytes\":" + std::to_string(message.body_size) + "}";
  }
  text += ",\"runs\":[";
  // Runs are written out inside each finding, so one that bears on two findings appears twice and
  // each finding can be read alone.
  for (std::size_t index = 0; index < finding.runs.size(); ++index) {
    text += (index ? "," : "") + run_json(history.runs[finding.runs[index]]);
  }
  return text + "]}";
}

// Each counter is written even at zero, so a reader can tell "none" from "not reported".
std::string allowed_json(const Allowed& allowed) {
  return "{\"printed_by_failed_polls\":" + std::to_string(allowed.printed_by_failed_polls) +
         ",\"discarded_by_stop\":" + std::to_string(allowed.discarded_by_stop) +
         ",\"stops_excusing\":" + std::to_string(allowed.stops_excusing) +
         ",\"printed_then_killed\":" + std::to_string(allowed.printed_then_killed) +
         ",\"polls_excused\":" + std::to_string(allowed.polls_excused) +
         ",\"kills_after_output\":" + std::to_string(allowed.kills_after_output) +
         ",\"unacknowledged_arrived\":" + std::to_string(allowed.unacknowledged_arrived) +
         ",\"unacknowledged_never_arrived\":" +
         std::to_string(allowed.unacknowledged_never_arrived) +
         ",\"failed_under_faults\":" + std::to_string(allowed.failed_under_faults) +
         ",\"unframed_hand_overs\":" + std::to_string(allowed.unframed_hand_overs) +
         ",\"untracked_bodies\":" + std::to_string(allowed.untracked_bodies) +
         ",\"undetermined\":" + std::to_string(allowed.undetermined) + "}";
}

}  // namespace

std::string render_result(const History& history, const Verdict& verdict,
                          const ReportContext& context) {
  // The name and the exit code below both come from this one value, so they cannot disagree;
  // TooWeak, for example, gives 3.
  const Outcome outcome = outcome_of(verdict, context.min_acknowledged);
  std::string text = "{\"format\":\"vesk-faults-result\",\"version\":1";
  text += ",\"tool\":{\"command\":" + json_bytes(context.tool) +
          ",\"version\":" + json_bytes(context.tool_version) + "}";
  text += ",\"replay\":" + json_bytes(context.replay);
  // An empty string would leave the field without a value and break the whole object, so it
  // becomes {}.
  text += ",\"options\":" + (context.options_json.empty() ? "{}" : context.options_json);
  text += ",\"verdict\":" + json_string(outcome_name(outcome)) +
          ",\"exit_code\":" + std::to_string(static_cast<int>(outcome));
  text += ",\"messages\":{\"sent\":" + std::to_string(verdict.messages_sent) +
          ",\"acknowledged\":" + std::to_string(verdict.acknowledged) +
          ",\"handed_over\":" + std::to_string(verdict.handed_over) + "}";
  const std::size_t lost = verdict.count(Violation::Lost);
  // The rule of three: when none of n independent trials fails, the failure rate is below about
  // 3/n with 95% confidence. With 1000 acknowledged and none lost the bound is 0.003. It does not
  // apply once a message was lost, and n = 0 would divide by zero, so both give null.
  text += ",\"power\":{\"acknowledged\":" + std::to_string(verdict.acknowledged) +
          ",\"lost\":" + std::to_string(lost) + ",\"loss_rate_bound_95\":" +
          (verdict.acknowledged > 0 && lost == 0
               ? number(3.0 / static_cast<double>(verdict.acknowledged))
               : std::string("null")) +
          "}";
  text += ",\"counts\":{";
  // The loop number serves both as the Violation and as the index into counts, so the enumerators
  // must run from 0 without gaps up to kViolationKinds.
  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    text += (kind ? "," : "") + json_string(violation_name(static_cast<Violation>(kind))) + ":" +
            std::to_string(verdict.counts[kind]);
  }
  text += "},\"findings\":[";
  for (std::size_t index = 0; index < verdict.findings.size(); ++index) {
    // The line breaks start each finding on a line of its own; JSON ignores them.
    text += (index ? ",\n" : "\n") + finding_json(history, verdict.findings[index]);
  }
  text += "],\"allowed\":" + allowed_json(verdict.allowed);
  text += ",\"latency_ms\":{\"wake\":" + spread_json(verdict.wake) +
          ",\"hand_over\":" + spread_json(verdict.hand_over) +
          ",\"window\":" + spread_json(verdict.window) + "}";
  text += ",\"bounds_ms\":{\"wake\":" + number(context.settings.wake_bound_ms) +
          ",\"window_median\":" + number(context.settings.window_bound_ms) + "}";
  text += ",\"availability\":{";
  // This loop has no index to test, so a flag tells whether a comma is due.
  bool first = true;
  for (const auto& [command, counts] : verdict.availability) {
    text += (first ? "" : ",") + json_string(command) + ":{\"runs\":" +
            std::to_string(counts.runs) + ",\"succeeded\":" + std::to_string(counts.succeeded) +
            ",\"failed\":" + std::to_string(counts.failed) +
            ",\"ended_by_the_checker\":" + std::to_string(counts.killed) +
            ",\"other\":" + std::to_string(counts.other) + "}";
    first = false;
  }
  text += "},\"pace\":{\"workload_seconds\":" + number(context.workload_seconds) +
          ",\"total_seconds\":" + number(context.total_seconds) +
          ",\"runs_during_workload\":" + std::to_string(context.runs_during_workload) +
          ",\"checker_cpu_seconds\":" + number(context.own_cpu_seconds) +
          ",\"tool_cpu_seconds\":" + number(context.children_cpu_seconds) +
          ",\"drain_completed\":" + boolean(context.drain_completed) + "}";
  // Left out entirely when empty, so the presence of the field tells that there was something to
  // include.
  if (!context.shrink_json.empty()) {
    text += ",\"shrink\":" + context.shrink_json;
  }
  return text + "}\n";
}

}  // namespace faults
