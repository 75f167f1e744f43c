/*
 * Parses a poll's output into frames and writes frames back in the same format, so that changes
 * are made to frames and not to raw bytes. Each exported alteration hands a small edit to altered,
 * which parses, applies the edit and renders. A frame does not store its length: render_frames
 * counts it from the body, so an edit that resizes a body still gets a matching header. Parsing is
 * all or nothing, and one unreadable frame leaves the whole text as it was.
 */
#include "faults/standin_frames.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

namespace standin {
namespace {

constexpr std::string_view kDeferred = " deferred";

bool body_needs_own_line_feed(std::string_view body) {
  return body.empty() || body.back() != '\n';
}

// Works inward from both ends of the line, so a sender may hold spaces: "__FROM__:s1 5 deferred"
// gives sender s1, length 5 and the deferred flag. The flag has to come off first, because the
// number is whatever follows the last space.
std::optional<Frame> parse_header(std::string_view line, std::size_t& length) {
  Frame frame;
  for (std::string_view kind : {"__FROM__", "__REPLY_TO__"}) {
    if (line.starts_with(kind) && line.substr(kind.size()).starts_with(":")) {
      frame.kind = kind;
      line.remove_prefix(kind.size() + 1);
    }
  }
  if (frame.kind.empty()) {
    return std::nullopt;
  }
  if (line.ends_with(kDeferred)) {
    frame.deferred = true;
    line.remove_suffix(kDeferred.size());
  }
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view digits = line.substr(space + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // from_chars stops at the first character that is not a digit, so end must reach the end of the
  // word: 5x is refused, and so is a number too big for size_t.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  frame.sender = line.substr(0, space);
  return frame;
}

// Parses `output`, changes the frames, renders them; unreadable output stays.
std::string altered(const std::string& output,
                    const std::function<void(std::vector<Frame>&)>& change) {
  std::optional<std::vector<Frame>> frames = parse_frames(output);
  if (!frames) {
    return output;
  }
  change(*frames);
  return render_frames(*frames);
}

bool is_numbered_sender(std::string_view sender) {
  return sender.size() > 1 && sender[0] == 's' &&
         std::all_of(sender.begin() + 1, sender.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::optional<std::vector<Frame>> parse_frames(std::string_view output) {
  std::vector<Frame> frames;
  while (!output.empty()) {
    const std::size_t line_end = output.find('\n');
    std::size_t length = 0;
    std::optional<Frame> frame = line_end == std::string_view::npos
                                     ? std::nullopt
                                     : parse_header(output.substr(0, line_end), length);
    // Checked before the body is cut, since substr would quietly shorten a body that runs past the
    // end. The frame is tested first because line_end may be npos without one.
    if (!frame || output.size() - line_end - 1 < length) {
      return std::nullopt;
    }
    output.remove_prefix(line_end + 1);
    frame->body = output.substr(0, length);
    output.remove_prefix(length);
    if (body_needs_own_line_feed(frame->body)) {
      if (!output.starts_with("\n")) {
        return std::nullopt;
      }
      output.remove_prefix(1);
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

std::string render_frames(const std::vector<Frame>& frames) {
  std::string text;
  for (const Frame& frame : frames) {
    text += frame.kind + ":" + frame.sender + " " + std::to_string(frame.body.size());
    text += frame.deferred ? std::string(kDeferred) + "\n" : "\n";
    text += frame.body;
    if (body_needs_own_line_feed(frame.body)) {
      text += '\n';
    }
  }
  return text;
}

std::string print_first_frame_twice(const std::string& output) {
  return altered(output, [](std::vector<Frame>& frames) {
    if (!frames.empty()) {
      frames.insert(frames.begin(), frames.front());
    }
  });
}

std::string swap_first_two_of_one_sender(const std::string& output) {
  return altered(output, [](std::vector<Frame>& frames) {
    for (auto first = frames.begin(); first != frames.end(); ++first) {
      if (!is_numbered_sender(first->sender)) {
        continue;
      }
      // With frames from s1, s2, s1, the first and third trade places and s2 stays where it is.
      auto second = std::find_if(first + 1, frames.end(),
                                 [&](const Frame& frame) { return frame.sender == first->sender; });
      if (second != frames.end()) {
        std::iter_swap(first, second);
        return;
      }
    }
  });
}

std::string flip_last_byte_of_first_body(const std::string& output) {
  return altered(output, [](std::vector<Frame>& frames) {
    auto first = std::find_if(frames.begin(), frames.end(),
                              [](const Frame& frame) { return !frame.body.empty(); });
    if (first != frames.end()) {
      // The length stays the same, but a final line feed becomes byte 11, and render_frames then
      // adds a line feed after the body.
      first->body.back() = static_cast<char>(first->body.back() ^ 1);
    }
  });
}

std::string strip_final_line_feeds(const std::string& output) {
  return altered(output, [](std::vector<Frame>& frames) {
    for (Frame& frame : frames) {
      // A body of "hi" and a line feed goes from length 3 to 2, and render_frames writes the line
      // feed back as the frame's own.
      if (!frame.body.empty() && frame.body.back() == '\n') {
        frame.body.pop_back();
      }
    }
  });
}

}  // namespace standin
