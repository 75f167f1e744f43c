#include "faults/history.h"

#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "faults/body_hash.h"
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

void describe_body(Message& message, std::string_view body) {
  message.body_size = body.size();
  message.body_hash = body_hash(body);
  message.body_start = std::string(body.substr(0, 120));
}

bool has_token(std::string_view text, std::string_view token) {
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, at + 1)) {
    const bool starts_word = at == 0 || text[at - 1] == '\n' || text[at - 1] == ' ';
    const std::size_t end = at + token.size();
    const bool ends_word = end == text.size() || text[end] == '\n' || text[end] == ' ' ||
                           text[end] == '\r' || text[end] == '(';
    if (starts_word && ends_word) {
      return true;
    }
  }
  return false;
}

namespace {

std::string delivery_token(const Run& run) {
  return run.kind == RunKind::Reply ? "REPLIED" : "SENT";
}

}  // namespace

bool acknowledged(const Run& run) {
  if (!sends_message(run.kind) || run.failed_to_start || run.status.signal != 0) {
    return false;
  }
  if (run.status.code == 0) {
    return has_token(run.standard_error, delivery_token(run) + ":" + run.perch);
  }
  return run.status.code == 3 &&
         has_token(run.standard_error, delivery_token(run) + "_UNSYNCED:" + run.perch);
}

bool succeeded_without_token(const Run& run) {
  return sends_message(run.kind) && !run.failed_to_start && run.status.signal == 0 &&
         (run.status.code == 0 || run.status.code == 3) && !acknowledged(run);
}

bool reported_failure(const Run& run) {
  return sends_message(run.kind) && !run.failed_to_start && run.status.signal == 0 &&
         run.status.code != 0 && run.status.code != 3;
}

bool stopped(const Run& run) {
  return run.kind == RunKind::Stop && !run.failed_to_start && run.status.signal == 0 &&
         (run.status.code == 0 || run.status.code == 3) &&
         (has_token(run.standard_error, "STOPPED:" + run.perch) ||
          has_token(run.standard_error, "STOPPED_UNSYNCED:" + run.perch));
}

std::optional<std::size_t> reported_discards(const Run& run) {
  // "Discarded 3 pending messages of p1"
  constexpr std::string_view kWord = "Discarded ";
  const std::size_t at = run.standard_error.find(kWord);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::size_t count = 0;
  const char* start = run.standard_error.data() + at + kWord.size();
  const char* end = run.standard_error.data() + run.standard_error.size();
  const auto [stop, error] = std::from_chars(start, end, count);
  if (error != std::errc() || stop == start) {
    return std::nullopt;
  }
  return count;
}

OutputDigest::Lookup lookup_in(const History& history) {
  std::unordered_map<std::string, std::size_t> by_tag;
  for (std::size_t index = 0; index < history.messages.size(); ++index) {
    if (!history.messages[index].tag.empty()) {
      by_tag.emplace(history.messages[index].tag, index);
    }
  }
  return [&history, by_tag = std::move(by_tag)](std::string_view tag) -> std::optional<ExpectedBody> {
    const auto found = by_tag.find(std::string(tag));
    if (found == by_tag.end()) {
      return std::nullopt;
    }
    const Message& message = history.messages[found->second];
    return ExpectedBody{found->second, message.tag_offset, message.body_size, message.body_hash};
  };
}

namespace {

std::string hex(std::uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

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
      out << ",\"tag\":" << json_string(message.tag) << ",\"body_bytes\":" << message.body_size
          << ",\"body_hash\":\"" << hex(message.body_hash) << "\""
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
      for (const TagSighting& sighting : run.output.tags) {
        out << (first ? "" : ",") << json_string(sighting.tag);
        first = false;
      }
      out << "]";
    }
    out << ",\"stdout_bytes\":" << run.output.bytes
        << ",\"stderr\":" << json_string(lossy_excerpt(run.standard_error, 2048)) << "}\n";
  }
}

}  // namespace faults
