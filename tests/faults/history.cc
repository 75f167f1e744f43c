/*
 * Sorts the runs of a tool by what each one claimed and writes the whole history as JSON, one
 * record to a line. The claim is read from the exit status together with whole-word tokens in
 * stderr, so sends_message and has_token sit beneath the predicates on a Run. For checking output,
 * lookup_in turns the recorded messages into a function from tag to expected body. write_history
 * goes through the same History, and its run records call acknowledged again instead of storing
 * the answer.
 */
#include "faults/history.h"

#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "faults/body_hash.h"
#include "faults/text.h"

namespace faults {

// There is no default case, so a compiler that warns about switches can name a kind left out here.
// A value outside the enumeration falls through to "?".
std::string_view kind_name(RunKind kind) {
  switch (kind) {
    case RunKind::Setup:
      return "setup";
    case RunKind::Stop:
      return "stop";
    case RunKind::Deliver:
      return "deliver";
    case RunKind::Send:
      return "send";
    case RunKind::SendDeferred:
      return "send --deferred";
    case RunKind::Reply:
      return "reply";
    case RunKind::Poll:
      return "poll";
    case RunKind::List:
      return "list";
    case RunKind::SessionResume:
      return "session-resume";
    case RunKind::CleanupSession:
      return "cleanup-session";
  }
  return "?";
}

// Gates the three predicates on a delivery's outcome below: a kind left out here is neither
// acknowledged nor failed. A kind added here gets the token SENT unless delivery_token is told
// otherwise.
bool sends_message(RunKind kind) {
  return kind == RunKind::Deliver || kind == RunKind::Send || kind == RunKind::SendDeferred ||
         kind == RunKind::Reply;
}

// Sender 2 and sequence 7 give kTagStart followed by "2 m7}}". The closing braces keep the tag of
// m1 from being found inside that of m12.
std::string tag_text(std::size_t sender, std::size_t sequence) {
  return std::string(kTagStart) + std::to_string(sender) + " m" + std::to_string(sequence) + "}}";
}

// Size and hash cover the whole body, but only its first 120 bytes are copied, so the message does
// not depend on the view afterwards.
void describe_body(Message& message, std::string_view body) {
  message.body_size = body.size();
  message.body_hash = body_hash(body);
  message.body_start = std::string(body.substr(0, 120));
}

// Finds the token as a whole word: "SENT:p1" is not found in "SENT:p10", because a '0' follows it.
// A rejected match does not end the search, since a later one may stand alone.
bool has_token(std::string_view text, std::string_view token) {
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, at + 1)) {
    const bool starts_word = at == 0 || text[at - 1] == '\n' || text[at - 1] == ' ';
    const std::size_t end = at + token.size();
    // The end of the text is tested first, so text[end] is never read past it.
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

// The exit code and the token must agree: 0 with SENT:p1, or 3 with SENT_UNSYNCED:p1. Exit 0 with
// only the unsynced token does not count.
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

// With acknowledged and reported_failure this splits the sending runs that started and exited by
// themselves, each into exactly one of the three. A run ended by a signal, or never started, is in
// none of them.
bool succeeded_without_token(const Run& run) {
  return sends_message(run.kind) && !run.failed_to_start && run.status.signal == 0 &&
         (run.status.code == 0 || run.status.code == 3) && !acknowledged(run);
}

bool reported_failure(const Run& run) {
  return sends_message(run.kind) && !run.failed_to_start && run.status.signal == 0 &&
         run.status.code != 0 && run.status.code != 3;
}

// Looser than acknowledged: either token is accepted with either exit code.
bool stopped(const Run& run) {
  return run.kind == RunKind::Stop && !run.failed_to_start && run.status.signal == 0 &&
         (run.status.code == 0 || run.status.code == 3) &&
         (has_token(run.standard_error, "STOPPED:" + run.perch) ||
          has_token(run.standard_error, "STOPPED_UNSYNCED:" + run.perch));
}

// Nothing is returned when the word is absent or no readable number follows it, which differs from
// a reported count of 0.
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
  // from_chars skips no spaces, so the digits must follow the word directly. It also reports a
  // number too large for size_t, which the next test turns into no answer.
  const auto [stop, error] = std::from_chars(start, end, count);
  if (error != std::errc() || stop == start) {
    return std::nullopt;
  }
  return count;
}

// The returned function refers to the history, which must outlive it. Tags are indexed once, here:
// messages added later are not found, and reordering them would make the stored indices wrong. Of
// two messages with the same tag, emplace keeps the first.
OutputDigest::Lookup lookup_in(const History& history) {
  std::unordered_map<std::string, std::size_t> by_tag;
  for (std::size_t index = 0; index < history.messages.size(); ++index) {
    if (!history.messages[index].tag.empty()) {
      by_tag.emplace(history.messages[index].tag, index);
    }
  }
  return [&history,
          by_tag = std::move(by_tag)](std::string_view tag) -> std::optional<ExpectedBody> {
    const auto found = by_tag.find(std::string(tag));
    if (found == by_tag.end()) {
      return std::nullopt;
    }
    const Message& message = history.messages[found->second];
    return ExpectedBody{found->second, message.tag_offset, message.body_size, message.body_hash};
  };
}

namespace {

// Padded to 16 digits, so 255 becomes 00000000000000ff. Hashes are written as strings because many
// JSON readers hold numbers as doubles, which are exact only up to 2^53.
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

namespace {

void write_output(const OutputRecord& output, std::ostream& out) {
  out << "{\"bytes\":" << output.bytes;
  // Both times are left out together when there was no first output.
  if (output.first_ms) {
    out << ",\"first_ms\":" << milliseconds(*output.first_ms)
        << ",\"last_ms\":" << milliseconds(output.last_ms.value_or(0));
  }
  out << ",\"framed\":" << (output.framed ? "true" : "false");
  if (output.framing_error) {
    out << ",\"framing_error\":" << json_bytes(*output.framing_error);
  }
  if (output.overflow) {
    out << ",\"overflow\":" << json_bytes(*output.overflow);
  }
  out << ",\"frames\":[";
  for (std::size_t index = 0; index < output.frames.size(); ++index) {
    const Frame& frame = output.frames[index];
    out << (index ? "," : "") << "{\"body_start\":" << frame.body_start
        << ",\"length\":" << frame.length << ",\"sender\":" << json_bytes(frame.sender)
        << ",\"reply_to\":" << (frame.reply_to ? "true" : "false")
        << ",\"deferred\":" << (frame.deferred ? "true" : "false") << "}";
  }
  out << "],\"tags\":[";
  for (std::size_t index = 0; index < output.tags.size(); ++index) {
    const TagSighting& tag = output.tags[index];
    out << (index ? "," : "") << "{\"tag\":" << json_string(tag.tag)
        << ",\"position\":" << tag.position << ",\"intact\":" << (tag.intact ? "true" : "false")
        << ",\"arrived_ms\":" << milliseconds(tag.arrived_ms);
    // A tag sighted outside any frame has no "frame" field, rather than a false index.
    if (tag.frame) {
      out << ",\"frame\":" << *tag.frame;
    }
    out << "}";
  }
  out << "],\"head\":" << json_bytes(output.head.substr(0, 512)) << "}";
}

void write_run(const History& history, const Run& run, std::ostream& out) {
  out << "{\"record\":\"run\",\"run\":" << run.number << ",\"actor\":" << json_string(run.actor)
      << ",\"kind\":" << json_string(kind_name(run.kind)) << ",\"arguments\":[";
  for (std::size_t index = 0; index < run.arguments.size(); ++index) {
    out << (index ? "," : "") << json_bytes(run.arguments[index]);
  }
  out << "],\"perch\":" << json_string(run.perch);
  // run.message indexes history.messages. Runs without a message have no "acknowledged" field, so
  // its absence does not mean false.
  if (run.message) {
    const Message& message = history.messages[*run.message];
    out << ",\"message\":" << *run.message << ",\"tag\":" << json_string(message.tag)
        << ",\"acknowledged\":" << (acknowledged(run) ? "true" : "false");
  }
  out << ",\"start_ms\":" << milliseconds(run.start_ms)
      << ",\"end_ms\":" << milliseconds(run.end_ms) << ",\"exit_code\":" << run.status.code
      << ",\"exit_signal\":" << run.status.signal
      << ",\"failed_to_start\":" << (run.failed_to_start ? "true" : "false")
      << ",\"signals_sent\":[";
  for (std::size_t index = 0; index < run.signals.size(); ++index) {
    const SignalSent& sent = run.signals[index];
    out << (index ? "," : "") << "{\"signal\":" << sent.signal
        << ",\"at_ms\":" << milliseconds(sent.at_ms)
        << ",\"at_first_output\":" << (sent.at_first_output ? "true" : "false") << "}";
  }
  out << "]";
  if (run.descriptor_limit) {
    out << ",\"descriptor_limit\":" << *run.descriptor_limit;
  }
  out << ",\"disk_full\":" << (run.disk_full ? "true" : "false")
      << ",\"hung\":" << (run.hung ? "true" : "false")
      << ",\"streams_held_open\":" << (run.streams_held_open ? "true" : "false")
      << ",\"drain\":" << (run.drain ? "true" : "false") << ",\"stdout\":";
  write_output(run.output, out);
  out << ",\"stderr\":" << json_bytes(run.standard_error)
      << ",\"stderr_overflow\":" << (run.error_overflow ? "true" : "false") << "}\n";
}

}  // namespace

// options_json is inserted as it stands, so it must be valid JSON without line breaks, or the
// header would not be one record on one line.
void write_history(const History& history, std::string_view options_json, std::ostream& out) {
  out << "{\"record\":\"fault run\",\"format\":\"vesk-faults-history\",\"version\":1"
      << ",\"options\":" << (options_json.empty() ? "{}" : options_json) << "}\n";
  // The index written here is the number that run records give as "message", so the two can be
  // joined.
  for (std::size_t index = 0; index < history.messages.size(); ++index) {
    const Message& message = history.messages[index];
    // message.run is an index into history.runs, but the record holds that run's own number, as
    // its run record does.
    out << "{\"record\":\"message\",\"message\":" << index
        << ",\"tag\":" << json_string(message.tag) << ",\"perch\":" << json_string(message.perch)
        << ",\"from\":" << json_bytes(message.from) << ",\"sender\":" << message.sender
        << ",\"sequence\":" << message.sequence << ",\"run\":" << history.runs[message.run].number
        << ",\"deferred\":" << (message.deferred ? "true" : "false")
        << ",\"probe\":" << (message.probe ? "true" : "false")
        << ",\"body_bytes\":" << message.body_size << ",\"tag_offset\":" << message.tag_offset
        << ",\"body_hash\":\"" << hex(message.body_hash) << "\"}\n";
  }
  for (const Run& run : history.runs) {
    write_run(history, run, out);
  }
  for (const FaultEvent& event : history.events) {
    out << "{\"record\":\"event\",\"at_ms\":" << milliseconds(event.at_ms)
        << ",\"text\":" << json_bytes(event.text) << "}\n";
  }
  for (const Period& period : history.disk_full) {
    out << "{\"record\":\"disk full\",\"from_ms\":" << milliseconds(period.from_ms)
        << ",\"to_ms\":" << milliseconds(period.to_ms) << "}\n";
  }
  for (const std::string& process : history.left_running) {
    out << "{\"record\":\"left running\",\"process\":" << json_bytes(process) << "}\n";
  }
  for (const std::string& perch : history.undrained) {
    out << "{\"record\":\"undrained\",\"perch\":" << json_string(perch) << "}\n";
  }
}

}  // namespace faults
