/*
 * Finds out from the text of /proc/locks whether an flock is held on a file. flock_held_on gathers
 * the inputs for an open descriptor: the inode from fstat, the device from mountinfo where
 * possible, and whether the pid namespace shows every owner. flock_held then just scans text, so
 * it also works on a made-up table. Its answer has three values, and a hold is denied only when
 * the table can rule it out.
 */
#include "lock_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// Runs of spaces separate once, as the table pads its columns. The words are views into `line`,
// whose text must outlive them.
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

// The whole text must be a number: from_chars succeeds on "12x" and stops at the x, hence the
// check of `end`. `value` may have changed even when this returns false.
template <typename Number>
bool parse(std::string_view text, Number& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "MAJ:MIN:INODE", the device in hexadecimal, the inode in decimal.
std::optional<LockedFile> parse_place(std::string_view place) {
  // Without a first colon the second search finds none either, so testing `second` covers both.
  // "fe:00:555" gives major 254, minor 0, inode 555.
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
  // Remembered instead of returned at once, because a later line may still match in full, and a
  // match outweighs every doubt.
  bool unsure = false;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    const std::vector<std::string_view> words = words_of(table.substr(0, end));
    // The added 1 skips the newline; the minimum keeps the cut within the table when the last line
    // has none.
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

namespace {

// The device /proc/locks shows for files of the mount that holds `fd`: its
// superblock's, which mountinfo gives (stat() gives another one on some file
// systems). Nothing when /proc cannot tell.
std::optional<std::pair<unsigned, unsigned>> superblock_device(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string mount_id;
  for (std::string line; std::getline(info, line);) {
    // The mount id links the two files: fdinfo names it for the descriptor, and mountinfo begins
    // each line with it.
    if (line.rfind("mnt_id:", 0) == 0) {
      std::istringstream(line.substr(7)) >> mount_id;
    }
  }
  if (mount_id.empty()) {
    return std::nullopt;
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream words(line);
    std::string id, parent, device;
    words >> id >> parent >> device;
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    // Numbers are decimal here but hexadecimal in /proc/locks, where parse_place reads them: 254:0
    // here is fe:00 there.
    if (id == mount_id && std::istringstream(device) >> major >> colon >> minor && colon == ':') {
      return std::make_pair(major, minor);
    }
  }
  return std::nullopt;
}

// Below the first pid namespace, /proc/locks leaves out the locks of
// processes outside it, so a poll waiting there cannot be seen.
bool lock_owners_all_visible() {
  char link[64] = {};
  const ssize_t size = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  constexpr std::string_view kFirstPidNamespace = "pid:[4026531836]";
  // readlink adds no terminator, so the view takes its length from `size`. The test for failure
  // comes first, and a failed call counts as visible.
  return size < 0 || std::string_view(link, static_cast<std::size_t>(size)) == kFirstPidNamespace;
}

}  // namespace

std::optional<bool> flock_held_on(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  std::ifstream locks("/proc/locks");
  if (!locks) {
    return std::nullopt;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string table((std::istreambuf_iterator<char>(locks)),
                          std::istreambuf_iterator<char>());
  LockedFile file{major(st.st_dev), minor(st.st_dev), static_cast<std::uint64_t>(st.st_ino), false};
  // With the superblock's device, a mismatch means another file. Otherwise st_dev stays, marked
  // inexact, and the same inode under another device leaves the answer open.
  if (const auto device = superblock_device(fd)) {
    file.major = device->first;
    file.minor = device->second;
    file.device_exact = true;
  }
  return flock_held(table, file, lock_owners_all_visible());
}

}  // namespace vesk
