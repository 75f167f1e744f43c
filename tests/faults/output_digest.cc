/*
 * Digests a run's output chunk by chunk into one record, without keeping the output itself. Each
 * chunk goes to the running body hashes, then to the frame parser, then into a sliding window that
 * is searched for tags. A tag the lookup knows starts a hash of the body around it, which reaches
 * back into the window and carries on with later chunks. Positions are byte offsets in the whole
 * output, so these steps agree however it is cut up. Append in output order, then call finish
 * before taking the record, since tags are matched to frames only there.
 */
#include "faults/output_digest.h"

#include <algorithm>
#include <charconv>

#include "faults/history.h"

namespace faults {
namespace {

// A header line longer than this is no header.
constexpr std::size_t kHeaderLimit = 512;
// A sound output has one body under way at a time; more overlapping tagged
// bodies than this are garbage and are not hashed.
constexpr std::size_t kVerifierLimit = 8;
// "{{vesk-faults s<digits> m<digits>}}": no tag is longer.
constexpr std::size_t kLongestTag = 64;

constexpr std::string_view kFromPrefix = "__FROM__:";
constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";

// Twenty digits hold any 64-bit value, but some 20-digit numbers still overflow, so a conversion
// after this needs its own check.
bool digits(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Incomplete means the text ran out before anything ruled a tag out, so the caller may wait for
// more; Invalid means a byte already read rules it out.
enum class TagParse { Complete, Incomplete, Invalid };

// Parses a tag at the start of `text`, which begins with kTagStart.
TagParse parse_tag(std::string_view text, std::size_t& length) {
  std::size_t at = kTagStart.size();
  // Reads one number and checks the byte after it, leaving `at` on that byte. The loop may take a
  // 21st digit, which is how a number that is too long is told from one of exactly 20.
  const auto number = [&](char ending) {
    const std::size_t start = at;
    while (at < text.size() && at - start <= 20 && text[at] >= '0' && text[at] <= '9') {
      ++at;
    }
    if (at == text.size()) {
      return TagParse::Incomplete;
    }
    return at > start && at - start <= 20 && text[at] == ending ? TagParse::Complete
                                                                : TagParse::Invalid;
  };
  TagParse parsed = number(' ');
  if (parsed != TagParse::Complete) {
    return parsed;
  }
  ++at;
  if (at == text.size()) {
    return TagParse::Incomplete;
  }
  if (text[at] != 'm') {
    return TagParse::Invalid;
  }
  ++at;
  parsed = number('}');
  if (parsed != TagParse::Complete) {
    return parsed;
  }
  ++at;
  if (at == text.size()) {
    return TagParse::Incomplete;
  }
  if (text[at] != '}') {
    return TagParse::Invalid;
  }
  length = at + 1;
  return TagParse::Complete;
}

// Takes the line without its line feed. "__FROM__:a 12 deferred" gives sender "a", length 12 and
// deferred set; an empty sender, a missing length or any other text after the length makes it no
// header.
std::optional<Frame> parse_header(std::string_view line) {
  Frame frame;
  if (line.substr(0, kFromPrefix.size()) == kFromPrefix) {
    line.remove_prefix(kFromPrefix.size());
  } else if (line.substr(0, kReplyPrefix.size()) == kReplyPrefix) {
    line.remove_prefix(kReplyPrefix.size());
    frame.reply_to = true;
  } else {
    return std::nullopt;
  }
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) {
    return std::nullopt;
  }
  frame.sender = std::string(line.substr(0, space));
  std::string_view rest = line.substr(space + 1);
  const std::size_t next = rest.find(' ');
  const std::string_view length = rest.substr(0, next);
  if (next != std::string_view::npos) {
    if (rest.substr(next) != " deferred") {
      return std::nullopt;
    }
    frame.deferred = true;
  }
  // from_chars stops at the first non-digit and would read "12x" as 12, so the digits are checked
  // first; its own error then catches overflow.
  if (!digits(length) ||
      std::from_chars(length.data(), length.data() + length.size(), frame.length).ec !=
          std::errc()) {
    return std::nullopt;
  }
  return frame;
}

}  // namespace

// The window must reach back a whole body from a tag at the body's very end, plus the bytes of a
// tag still arriving.
OutputDigest::OutputDigest(Lookup lookup, DigestLimits limits, std::size_t largest_body,
                           Clock::time_point origin)
    : lookup_(std::move(lookup)),
      limits_(std::move(limits)),
      window_bytes_(largest_body + kLongestTag),
      origin_(origin) {}

// Once a limit is passed, later chunks are ignored and the answer stays false. An empty chunk
// changes nothing, not even the times.
bool OutputDigest::append(std::string_view bytes, Clock::time_point at) {
  if (record_.overflow || bytes.empty()) {
    return !record_.overflow;
  }
  const double at_ms = std::chrono::duration<double, std::milli>(at - origin_).count();
  if (!record_.first_ms) {
    record_.first_ms = at_ms;
  }
  record_.last_ms = at_ms;
  if (record_.head.size() < kHeadBytes) {
    record_.head.append(bytes.substr(0, kHeadBytes - record_.head.size()));
  }
  // Order matters: verifiers already running take the chunk here, while those started in scan_tags
  // read it from the window, so no byte is hashed twice. parse_frames needs record_.bytes to be
  // still the position of the chunk's first byte.
  feed_verifiers(bytes);
  parse_frames(bytes);
  window_.append(bytes);
  record_.bytes += bytes.size();
  scan_tags(at_ms, false);
  trim_window();
  if (limits_.bytes && record_.bytes > limits_.bytes()) {
    overflow("printed " + std::to_string(record_.bytes) +
             " bytes, more than every body sent to "
             "it could make");
  }
  return !record_.overflow;
}

void OutputDigest::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  if (!record_.overflow) {
    scan_tags(record_.last_ms.value_or(0), true);
  }
  for (const Verifier& verifier : verifiers_) {
    record_.tags[verifier.sighting].intact = false;  // the output ended inside the body
  }
  verifiers_.clear();
  // Framed output may end only between frames, that is, waiting for a header with none of it read.
  // A partial header, a short body or a missing separator is an error.
  if (record_.framed && !record_.framing_error && !record_.overflow &&
      (frame_state_ != FrameState::Header || !header_.empty())) {
    record_.framing_error =
        "the output ends inside a frame, at byte " + std::to_string(record_.bytes);
  }
  // Each tag belongs to the frame whose body holds it.
  for (TagSighting& sighting : record_.tags) {
    // Frames are stored in output order, so the last one starting at or before the tag is the only
    // candidate. With a body at 20 of length 10, a tag at 25 belongs to it and a tag at 32 does
    // not.
    const auto after = std::upper_bound(
        record_.frames.begin(), record_.frames.end(), sighting.position,
        [](std::size_t position, const Frame& frame) { return position < frame.body_start; });
    if (after == record_.frames.begin()) {
      continue;
    }
    const Frame& frame = *(after - 1);
    if (sighting.position < frame.body_start + frame.length) {
      sighting.frame = static_cast<std::size_t>(after - 1 - record_.frames.begin());
    }
  }
  window_.clear();
  window_.shrink_to_fit();
}

// Ends the digest early: the window and running hashes are dropped, while tags and frames found so
// far stay in the record. Tags still being hashed keep intact false.
void OutputDigest::overflow(std::string why) {
  record_.overflow = std::move(why);
  verifiers_.clear();
  window_.clear();
  window_.shrink_to_fit();
}

// Turning the parser off means later bytes cannot replace this first error; tags are still
// scanned.
void OutputDigest::framing_error(std::string text) {
  record_.framing_error = std::move(text);
  frame_state_ = FrameState::Off;
  header_.clear();
}

// State carries over between calls, so a header, body or separator may be split across chunks at
// any byte.
void OutputDigest::parse_frames(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && frame_state_ != FrameState::Off) {
    const std::size_t position = record_.bytes + at;
    switch (frame_state_) {
      case FrameState::Header: {
        if (header_.empty()) {
          header_start_ = position;
        }
        const std::size_t newline = bytes.find('\n', at);
        const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline;
        // One byte past the limit is enough to prove the line too long, so a huge line is not
        // copied whole.
        header_.append(bytes.substr(at, std::min(end - at, kHeaderLimit + 1)));
        at = end;
        if (header_.size() > kHeaderLimit) {
          if (record_.framed) {
            framing_error("no frame header at byte " + std::to_string(header_start_));
          } else {
            frame_state_ = FrameState::Off;
          }
          break;
        }
        if (newline != std::string_view::npos) {
          ++at;
          end_header_line(record_.bytes + at);
        }
        break;
      }
      case FrameState::Body: {
        const std::size_t take = std::min(body_remaining_, bytes.size() - at);
        body_remaining_ -= take;
        at += take;
        if (take > 0) {
          body_last_ = bytes[at - 1];
        }
        // A body that ends with a line feed needs no separator: after "__FROM__:a 3", the bytes
        // "hi" and a line feed are followed directly by the next header. With length 2, the line
        // feed after "hi" is the separator.
        if (body_remaining_ == 0) {
          const Frame& frame = record_.frames.back();
          frame_state_ =
              frame.length == 0 || body_last_ != '\n' ? FrameState::Separator : FrameState::Header;
        }
        break;
      }
      case FrameState::Separator:
        if (bytes[at] != '\n') {
          framing_error("the body that ends at byte " + std::to_string(position) +
                        " has no line feed after it, though it does not end with one");
          break;
        }
        ++at;
        frame_state_ = FrameState::Header;
        break;
      case FrameState::Off:
        break;
    }
  }
}

// Only the first line may fail to parse without an error, as it decides whether the output is
// framed at all. `body_start` is the position just after the header's line feed.
void OutputDigest::end_header_line(std::size_t body_start) {
  std::optional<Frame> frame = parse_header(header_);
  if (!frame) {
    if (!record_.framed) {
      frame_state_ = FrameState::Off;  // a format of the tool's own
    } else {
      framing_error("no frame header at byte " + std::to_string(header_start_) + ": \"" +
                    header_.substr(0, 80) + "\"");
    }
    header_.clear();
    return;
  }
  record_.framed = true;
  if (limits_.tags && record_.frames.size() >= limits_.tags()) {
    overflow("printed more frames than messages were sent to it");
    frame_state_ = FrameState::Off;
    return;
  }
  header_.clear();
  body_remaining_ = frame->length;
  body_last_ = '\n';
  // An empty body has no last byte that could be a line feed, so it needs a separator too.
  frame_state_ = frame->length == 0 ? FrameState::Separator : FrameState::Body;
  frame->body_start = body_start;
  record_.frames.push_back(std::move(*frame));
}

// Decides every tag start from scan_from_ on, leaving scan_from_ at the first position that later
// bytes could still turn into a tag. `final` says that no more bytes will come.
void OutputDigest::scan_tags(double at_ms, bool final) {
  while (!record_.overflow) {
    const std::size_t found = window_.find(kTagStart, scan_from_ - window_start_);
    if (found == std::string::npos) {
      // The last bytes may be the beginning of a tag start cut by the chunk's end. If the start is
      // 15 bytes long and 100 bytes have arrived, the search resumes at 86. The max keeps it from
      // going back into a tag already recorded.
      const std::size_t keep = kTagStart.size() - 1;
      const std::size_t end = window_start_ + window_.size();
      scan_from_ = std::max(scan_from_, end > keep ? end - keep : 0);
      return;
    }
    const std::size_t position = window_start_ + found;
    std::size_t length = 0;
    const TagParse parsed = parse_tag(std::string_view(window_).substr(found, kLongestTag), length);
    // Wait only while the tag could still be completed; once kLongestTag bytes are there, more
    // would not help.
    if (parsed == TagParse::Incomplete && !final && window_.size() - found < kLongestTag) {
      scan_from_ = position;
      return;
    }
    if (parsed != TagParse::Complete) {
      // Move on by one byte only, so that a real tag beginning inside the failed one is still
      // found.
      scan_from_ = position + 1;
      continue;
    }
    scan_from_ = position + length;
    if (limits_.tags && record_.tags.size() >= limits_.tags()) {
      overflow("printed more tags than messages were sent to it");
      return;
    }
    TagSighting sighting;
    sighting.tag = window_.substr(found, length);
    sighting.position = position;
    sighting.arrived_ms = at_ms;
    const std::size_t from = found > kExcerptBytes ? found - kExcerptBytes : 0;
    sighting.before = window_.substr(from, found - from);
    const std::optional<ExpectedBody> expected = lookup_ ? lookup_(sighting.tag) : std::nullopt;
    if (expected) {
      sighting.message = expected->message;
    }
    record_.tags.push_back(std::move(sighting));
    // The verifier refers to its sighting by index, because the vector may move its elements as it
    // grows.
    if (expected) {
      start_verifier(record_.tags.size() - 1, *expected);
    }
  }
}

// Hashes the part of the body already received and leaves the rest to feed_verifiers. With a tag
// at 130, offset 30, size 50 and 140 bytes received, the body starts at 100, 40 bytes are hashed
// now and 10 remain.
void OutputDigest::start_verifier(std::size_t sighting, const ExpectedBody& expected) {
  const std::size_t position = record_.tags[sighting].position;
  // The first test also keeps the unsigned subtraction from wrapping; the second refuses a body
  // whose first bytes have left the window.
  if (position < expected.tag_offset || position - expected.tag_offset < window_start_ ||
      verifiers_.size() >= kVerifierLimit) {
    return;  // not intact: the body cannot start where the tag says
  }
  const std::size_t start = position - expected.tag_offset;
  const std::size_t received = window_start_ + window_.size();
  const std::size_t end = std::min(received, start + expected.size);
  Verifier verifier{sighting, start + expected.size - end, expected, {}};
  verifier.hash.add(std::string_view(window_).substr(start - window_start_, end - start));
  if (verifier.remaining == 0) {
    record_.tags[sighting].intact = verifier.hash.value() == expected.hash;
    return;
  }
  verifiers_.push_back(std::move(verifier));
}

// Each verifier takes no more than its remaining bytes, so what follows the body does not affect
// its hash. Finished ones are erased after the loop, which keeps the iteration valid.
void OutputDigest::feed_verifiers(std::string_view bytes) {
  for (Verifier& verifier : verifiers_) {
    const std::size_t take = std::min(verifier.remaining, bytes.size());
    verifier.hash.add(bytes.substr(0, take));
    verifier.remaining -= take;
    if (verifier.remaining == 0) {
      record_.tags[verifier.sighting].intact = verifier.hash.value() == verifier.expected.hash;
    }
  }
  std::erase_if(verifiers_, [](const Verifier& verifier) { return verifier.remaining == 0; });
}

// Waits until the window is twice its needed size, so that the cost of moving the kept bytes is
// spread over many chunks.
void OutputDigest::trim_window() {
  if (window_.size() <= 2 * window_bytes_) {
    return;
  }
  std::size_t drop = window_.size() - window_bytes_;
  // Undecided bytes must stay: scan_tags subtracts window_start_ from scan_from_, which would wrap
  // if the window began later.
  drop = std::min(drop, scan_from_ - window_start_);
  window_.erase(0, drop);
  window_start_ += drop;
}

OutputRecord digest_text(std::string_view bytes, const OutputDigest::Lookup& lookup,
                         std::size_t largest_body) {
  // Empty limits mean no cap on bytes, tags or frames, and equal time points make the recorded
  // times zero.
  OutputDigest digest(lookup, {}, largest_body, Clock::time_point{});
  digest.append(bytes, Clock::time_point{});
  digest.finish();
  return digest.take();
}

}  // namespace faults
