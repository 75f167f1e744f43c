// Where an absolute path a traced command named lies: under the home the
// model keeps, and then at which object, or outside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "faults/versioned_tree.h"

namespace faults {

struct Place {
  bool inside = false;             // under the home (or the home itself)
  std::string path;                // relative to the home, "." for the home; outside: as named
  std::optional<ObjectId> parent;  // the directory that would name it; none for the home
  std::string name;                // its name there
  std::optional<ObjectId> object;  // what the name stands for now, if anything
};

class HomePaths {
 public:
  // The home as given and as the kernel spells it (symbolic links resolved).
  explicit HomePaths(const std::filesystem::path& home);

  // The names from the home down to `absolute`; none when it lies outside.
  std::optional<std::vector<std::string>> names_under(const std::string& absolute) const;
  bool inside(const std::string& absolute) const { return names_under(absolute).has_value(); }
  Place place(const VersionedTree& tree, const std::string& absolute) const;
  // The kernel's spelling, for reports.
  const std::string& shown_home() const { return homes_.front(); }

 private:
  std::vector<std::string> homes_;
};

}  // namespace faults
