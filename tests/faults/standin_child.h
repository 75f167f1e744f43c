// The real tool (the failpoint build) behind the stand-in: run in its place,
// or as a child that dies with the stand-in, so that killing the stand-in
// ends the run as killing the tool would.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "faults/standin_fd.h"

namespace standin {

// Replaces this process with the tool run with `arguments`.
[[noreturn]] void become_tool(const std::vector<std::string>& arguments);

struct ChildStart {
  std::vector<std::string> arguments{};
  int input = -1;                         // standard input; -1: the stand-in's own
  bool capture_output = false;            // standard output into a pipe
  bool capture_error = false;             // standard error into a pipe
  bool silent = false;                    // standard output and error to /dev/null
  std::string failpoint{};                // added to VESK_FAILPOINT when not empty
  std::optional<sigset_t> signal_mask{};  // for the tool; none: this process's
};

struct Child {
  pid_t pid = -1;
  OwnedFd output;  // read ends of the captured streams
  OwnedFd error;
};

// Empty when no process or descriptor could be had; errno tells why.
std::optional<Child> start_child(const ChildStart& start);

// The wait status of `pid`, once it has ended.
int wait_for_end(pid_t pid);

// Ends this process as the wait status says a child ended: the same exit
// code, or the same signal.
[[noreturn]] void end_as(int wait_status);

}  // namespace standin
