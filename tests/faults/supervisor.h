// Keeps the fault run's promise to leave nothing behind even when the
// checker itself is killed: a parent process that only waits. The checker
// runs in a child; the parent is a child subreaper, so whatever the checker
// leaves comes back to it, and once the checker has ended, by an exit or by
// any signal, it kills and reaps every process left and removes the home.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace faults {

// Runs `checker` in a child process and returns its exit code; when the
// checker did not exit, says so on stderr and returns `no_verdict_exit`.
int supervise(const std::function<int()>& checker, const std::filesystem::path& home,
              std::string_view program, int no_verdict_exit);

}  // namespace faults
