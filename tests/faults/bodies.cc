/*
 * Builds a random message body around a caller's tag: a size is drawn, the bytes the tag leaves
 * over are split at random, and both sides are filled with noise. Every draw comes from the
 * caller's engine, so adding or reordering draws changes all later bodies of a seeded run.
 */
#include "faults/bodies.h"

#include <array>

namespace faults {
namespace {

// Pieces a body is made of; none holds "{{", so no piece can look like a tag.
constexpr std::array<std::string_view, 16> kPieces = {
    "hello",
    " ",
    "\n",
    "\r\n",
    std::string_view("\0", 1),
    "\xFF\xFE",
    "h\xC3\xA9llo \xE2\x98\x83 \xE6\x97\xA5\xE6\x9C\xAC",
    "SENT:p0\n",
    "__FROM__:s1 12\n",
    "__REPLY_TO__:p2 5 deferred\n",
    "STOPPED:p1\n",
    "INTERRUPTED:p0\n",
    "NO_PERCH:p9\n",
    "\n\n",
    "\t}",
    "{",
};

std::string filler(std::mt19937_64& random, std::size_t size) {
  std::string bytes;
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> raw(0, 255);
  while (bytes.size() < size) {
    if (random() % 8 == 0) {
      char byte = static_cast<char>(raw(random));
      if (byte == '{' && !bytes.empty() && bytes.back() == '{') {
        byte = '.';
      }
      bytes += byte;
    } else {
      const std::string_view chosen = kPieces[piece(random)];
      // Skipping adds nothing and draws again, so two open braces never meet across a join.
      if (chosen == "{" && !bytes.empty() && bytes.back() == '{') {
        continue;
      }
      bytes.append(chosen);
    }
  }
  // The last piece may overshoot; cutting it can split a CR LF or a UTF-8 character.
  bytes.resize(size);
  if (!bytes.empty() && bytes.back() == '{') {
    bytes.back() = '.';
  }
  return bytes;
}

// Mostly small; one body in a hundred between 64 KiB and the largest.
std::size_t body_size(std::mt19937_64& random, std::size_t largest) {
  const auto draw = random() % 100;
  if (draw == 99 && largest > kCommonLargestBody) {
    return std::uniform_int_distribution<std::size_t>(kCommonLargestBody + 1, largest)(random);
  }
  // Draws 0 to 29 allow up to 8 bytes, 30 to 69 up to 512, 70 to 89 up to 8192.
  const std::size_t bound = draw < 30   ? 8
                            : draw < 70 ? 512
                            : draw < 90 ? 8192
                                        : std::min(largest, kCommonLargestBody);
  return std::uniform_int_distribution<std::size_t>(0, bound)(random);
}

}  // namespace

Body make_body(std::mt19937_64& random, std::string_view tag, std::size_t largest) {
  // The extra byte keeps `around` at least 1, so `around - 1` cannot wrap and the suffix is never
  // empty. A 10-byte tag with a drawn size of 4 gives size 11, an empty prefix and a one-byte
  // suffix.
  const std::size_t size = std::max(body_size(random, largest), tag.size() + 1);
  const std::size_t around = size - tag.size();
  const std::size_t before = std::uniform_int_distribution<std::size_t>(0, around - 1)(random);
  std::string prefix = filler(random, before);
  if (!prefix.empty() && prefix.back() == '{') {
    prefix.back() = '.';
  }
  std::string suffix = filler(random, around - before);
  // With and without a final line feed.
  suffix.back() = random() % 2 == 0 ? '\n' : 'z';
  return {prefix + std::string(tag) + suffix, prefix.size()};
}

}  // namespace faults
