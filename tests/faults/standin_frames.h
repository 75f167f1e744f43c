// A poll's output as frames (a header line, the body, a line feed of its own
// when the body does not end with one), and the ways the stand-ins alter it.
// Each alteration gives back well-formed output, or the output unchanged
// when it cannot be read as frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct Frame {
  std::string kind{};  // __FROM__ or __REPLY_TO__
  std::string sender{};
  bool deferred = false;
  std::string body{};
};

std::optional<std::vector<Frame>> parse_frames(std::string_view output);
std::string render_frames(const std::vector<Frame>& frames);

std::string print_first_frame_twice(const std::string& output);
// The first two frames of one sender named s<digits>, in each other's place.
std::string swap_first_two_of_one_sender(const std::string& output);
// The lowest bit of the last byte of the first non-empty body, flipped.
std::string flip_last_byte_of_first_body(const std::string& output);
// Each body's final line feed moved out of the body into the frame's own
// line feed: the bytes stay, only LENGTH shrinks.
std::string strip_final_line_feeds(const std::string& output);

}  // namespace standin
