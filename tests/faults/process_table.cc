#include "faults/process_table.h"

namespace faults {

TracedProcess& ProcessTable::operator[](long pid) {
  const bool first = processes_.count(pid) == 0;
  TracedProcess& process = processes_[pid];
  if (first) {
    (*process.fds)[1] = std::make_shared<OpenFile>(OpenFile{0, 0, false, 1});
    (*process.fds)[2] = std::make_shared<OpenFile>(OpenFile{0, 0, false, 2});
  }
  return process;
}

void ProcessTable::start_child(long parent, long child, bool shares_descriptors) {
  const bool seen = processes_.count(child) != 0;
  TracedProcess& from = processes_[parent];
  TracedProcess& to = processes_[child];
  if (seen) {
    // Seen before its parent's clone returned, it was taken for a command
    // of its own; its standard output and error are its parent's.
    to.fds->erase(1);
    to.fds->erase(2);
  }
  if (shares_descriptors) {
    from.fds->insert(to.fds->begin(), to.fds->end());
    to.fds = from.fds;
  } else {
    auto copy = std::make_shared<FdTable>(*to.fds);
    copy->insert(from.fds->begin(), from.fds->end());
    to.fds = std::move(copy);
  }
  if (!seen) {
    to.umask = from.umask;
    to.working_directory = from.working_directory;
  }
}

}  // namespace faults
