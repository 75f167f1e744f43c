// Message bodies for the fault run: every size from a bare tag to 64 KiB, and
// rarely up to the largest body the tool takes, with
// NUL bytes, CR LF, bytes that are not UTF-8, non-ASCII text and lines that
// look like a tool's own tokens and headers, with and without a final line
// feed. The tag sits at a random place; at least one byte always follows it.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace faults {

struct Body {
  std::string bytes;
  std::size_t tag_offset = 0;
};

inline constexpr std::size_t kCommonLargestBody = 64 * 1024;
inline constexpr std::size_t kDefaultLargestBody = 1024 * 1024;

// `largest`: the largest body to send, at least kCommonLargestBody.
Body make_body(std::mt19937_64& random, std::string_view tag, std::size_t largest);

}  // namespace faults
