// JSON text from disk is checked for depth before it is parsed: parsing,
// copying and destroying a value recurse once per level, so a file nested
// tens of thousands of levels deep would overflow the stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk {

// The records and lists read here are two or three levels deep; 64 leaves
// room for what other tools add while keeping any recursion over the value
// a few kilobytes of stack.
constexpr std::size_t kMaxJsonNesting = 64;

// True when arrays and objects in `text` nest more than `limit` levels deep.
// Brackets inside strings do not count. Scans only as far as it must, and
// needs no valid JSON: the parser judges the rest.
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

}  // namespace vesk
