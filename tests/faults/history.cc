#include "faults/history.h"

#include <cstdio>

#include "faults/text.h"

namespace faults {

std::string_view kind_name(RunKind kind) {
  switch (kind) {
    case RunKind::Setup: return "setup";
    case RunKind::Stop: return "stop";
    case RunKind::Deliver: return "deliver";
    case RunKind::Send: return "send";
    case RunKind::SendDeferred: return "send --deferred";
    case RunKind::Reply: return "reply";
    case RunKind::Poll: return "poll";
    case RunKind::List: return "list";
    case RunKind::SessionResume: return "session-resume";
    case RunKind::CleanupSession: return "cleanup-session";
  }
  return "?";
}

bool sends_message(RunKind kind) {
  return kind == RunKind::Deliver || kind == RunKind::Send || kind == RunKind::SendDeferred ||
         kind == RunKind::Reply;
}

std::string tag_text(std::size_t sender, std::size_t sequence) {
  return std::string(kTagStart) + std::to_string(sender) + " m" + std::to_string(sequence) + "}}";
}

bool acknowledged(const Run& run) {
  if (!sends_message(run.kind) || !run.status.success()) {
    return false;
  }
  const std::string token = (run.kind == RunKind::Reply ? "REPLIED:" : "SENT:") + run.perch;
  return run.standard_error.find(token) != std::string::npos;
}

bool reported_failure(const Run& run) {
  return sends_message(run.kind) && !run.failed_to_start && run.status.signal == 0 &&
         run.status.code != 0;
}

namespace {

std::string milliseconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

void write_history(const History& history, std::ostream& out) {
  for (const Run& run : history.runs) {
    out << "{\"run\":" << run.number << ",\"actor\":" << json_string(run.actor)
        << ",\"kind\":" << json_string(kind_name(run.kind)) << ",\"arguments\":[";
    for (std::size_t index = 0; index < run.arguments.size(); ++index) {
      out << (index ? "," : "") << json_string(run.arguments[index]);
    }
    out << "],\"perch\":" << json_string(run.perch);
    if (run.message) {
      const Message& message = history.messages[*run.message];
      out << ",\"tag\":" << json_string(message.tag) << ",\"body_bytes\":" << message.body.size()
          << ",\"acknowledged\":" << (acknowledged(run) ? "true" : "false");
    }
    out << ",\"start_ms\":" << milliseconds(run.start_ms) << ",\"end_ms\":"
        << milliseconds(run.end_ms) << ",\"exit_code\":" << run.status.code
        << ",\"exit_signal\":" << run.status.signal << ",\"signals_sent\":[";
    for (std::size_t index = 0; index < run.signals.size(); ++index) {
      const SignalSent& sent = run.signals[index];
      out << (index ? "," : "") << "{\"signal\":" << sent.signal << ",\"at_ms\":"
          << milliseconds(sent.at_ms)
          << ",\"at_first_output\":" << (sent.at_first_output ? "true" : "false") << "}";
    }
    out << "]";
    if (run.descriptor_limit) {
      out << ",\"descriptor_limit\":" << *run.descriptor_limit;
    }
    out << ",\"disk_full\":" << (run.disk_full ? "true" : "false")
        << ",\"hung\":" << (run.hung ? "true" : "false")
        << ",\"drain\":" << (run.drain ? "true" : "false");
    if (run.kind == RunKind::Poll) {
      out << ",\"tags_printed\":[";
      bool first = true;
      for (const TagMatch& match : find_tags(run.standard_output)) {
        out << (first ? "" : ",") << json_string(match.tag);
        first = false;
      }
      out << "]";
    }
    out << ",\"stdout_bytes\":" << run.standard_output.size()
        << ",\"stderr\":" << json_string(lossy_excerpt(run.standard_error, 2048)) << "}\n";
  }
}

}  // namespace faults
