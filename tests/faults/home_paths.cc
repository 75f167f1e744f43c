/*
 * Turns absolute paths into names relative to the home, then into objects of a VersionedTree. The
 * constructor keeps the home's resolved and given spellings, normalised alike, and names_under
 * compares a normalised path with them in that order. place takes the names it returns and walks
 * the tree's current entries down to the last one. The spellings do not change after construction,
 * so results differ only with the tree and the path.
 */
#include "faults/home_paths.h"

#include <system_error>

namespace faults {
namespace {

// Lexical only: the model holds no symbolic links to follow.
std::string normal(const std::filesystem::path& path) {
  // lexically_normal keeps a trailing slash, so "/h/p/" would not equal "/h/p"; the size test
  // below leaves "/" alone.
  std::string text = path.lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

std::vector<std::string> split_names(const std::string& relative) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // For "a/b" start goes 0, 2, 4 and the loop ends with two names. An empty string would give one
  // empty name, but names_under returns before that case.
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string::npos ? relative.size() : slash;
    names.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& name : names) {
    path += (path.empty() ? "" : "/") + name;
  }
  return path.empty() ? "." : path;
}

}  // namespace

HomePaths::HomePaths(const std::filesystem::path& home) {
  // The resolved spelling goes first because shown_home returns the front. If resolving fails, the
  // given one takes its place, so the list is not left empty.
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(home, error);
  if (!error) {
    homes_.push_back(normal(canonical));
  }
  const std::string given = normal(std::filesystem::absolute(home));
  if (homes_.empty() || homes_.front() != given) {
    homes_.push_back(given);
  }
}

std::optional<std::vector<std::string>> HomePaths::names_under(const std::string& absolute) const {
  if (absolute.empty() || absolute.front() != '/') {
    return std::nullopt;  // "pipe:[12]", "anon_inode:..." and the like
  }
  const std::string path = normal(absolute);
  for (const std::string& home : homes_) {
    if (path == home) {
      return std::vector<std::string>{};
    }
    // The added slash keeps a home "/h" from matching "/home"; the root already ends in one.
    const std::string prefix = home == "/" ? home : home + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
      return split_names(path.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

Place HomePaths::place(const VersionedTree& tree, const std::string& absolute) const {
  Place place;
  const std::optional<std::vector<std::string>> names = names_under(absolute);
  if (!names) {
    place.path = absolute;
    return place;
  }
  place.inside = true;
  place.path = joined(*names);
  if (names->empty()) {
    place.object = tree.root();
    return place;
  }
  ObjectId directory = tree.root();
  // Stops before the last name, which need not exist. A missing or non-directory step leaves
  // parent and object unset.
  for (std::size_t index = 0; index + 1 < names->size(); ++index) {
    const auto& entries = tree.current(directory).entries;
    const auto found = entries.find((*names)[index]);
    if (found == entries.end() || !tree.is_directory(found->second)) {
      place.name = names->back();
      return place;  // no parent: the call could not have found it
    }
    directory = found->second;
  }
  place.parent = directory;
  place.name = names->back();
  const auto& entries = tree.current(directory).entries;
  if (const auto found = entries.find(place.name); found != entries.end()) {
    place.object = found->second;
  }
  return place;
}

}  // namespace faults
