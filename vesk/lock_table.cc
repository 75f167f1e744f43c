#include "lock_table.h"

#include <charconv>
#include <string>
#include <vector>

namespace vesk {

namespace {

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) {
      break;
    }
    const std::size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

template <typename Number>
bool parse(std::string_view text, Number& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "MAJ:MIN:INODE", the device in hexadecimal, the inode in decimal.
std::optional<LockedFile> parse_place(std::string_view place) {
  const std::size_t first = place.find(':');
  const std::size_t second = place.find(':', first == std::string_view::npos ? 0 : first + 1);
  LockedFile file;
  if (second == std::string_view::npos || !parse(place.substr(0, first), file.major, 16) ||
      !parse(place.substr(first + 1, second - first - 1), file.minor, 16) ||
      !parse(place.substr(second + 1), file.inode, 10)) {
    return std::nullopt;
  }
  return file;
}

}  // namespace

std::optional<bool> flock_held(std::string_view table, const LockedFile& file,
                               bool owners_all_visible) {
  bool unsure = false;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    const std::vector<std::string_view> words = words_of(table.substr(0, end));
    table.remove_prefix(std::min(end + 1, table.size()));
    // "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"; a waiter has
    // "->" after the number, and holds nothing.
    if (words.size() < 6 || words[1] != "FLOCK") {
      continue;
    }
    const std::optional<LockedFile> place = parse_place(words[5]);
    if (!place || place->inode != file.inode) {
      continue;
    }
    if (place->major == file.major && place->minor == file.minor) {
      return true;
    }
    unsure = unsure || !file.device_exact;
  }
  if (unsure || !owners_all_visible) {
    return std::nullopt;
  }
  return false;
}

}  // namespace vesk
