// The traced processes as far as the file system sees them: descriptor
// tables (shared by threads, copied by fork), umask and working directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "faults/versioned_tree.h"

namespace faults {

// An open file description, shared by dup and fork, so its offset is too.
struct OpenFile {
  ObjectId object = 0;
  std::uint64_t offset = 0;
  bool append = false;
  int stream = 0;  // 1, 2: the command's own standard output or error, no object
};

using FdTable = std::map<long, std::shared_ptr<OpenFile>>;

struct TracedProcess {
  std::shared_ptr<FdTable> fds = std::make_shared<FdTable>();
  unsigned umask = 022;
  std::optional<std::string> working_directory;  // learnt from AT_FDCWD<...> and chdir
};

class ProcessTable {
 public:
  // A process first seen here starts with umask 022 and, as a command run
  // on its own, only its standard output and error: traces of commands run
  // one after another, or side by side, come merged.
  TracedProcess& operator[](long pid);

  // `child` was made by `parent`. Under -f a child's first calls may come
  // before the parent's clone returns; what it opened by then is kept.
  void start_child(long parent, long child, bool shares_descriptors);

 private:
  std::map<long, TracedProcess> processes_;
};

}  // namespace faults
