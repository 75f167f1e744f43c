// An event loop that runs many child processes at once on one thread: each
// run gets its standard input from bytes held in memory, its two output
// streams are drained as they arrive, and it can be signalled at any moment
// (through a pidfd, so a reused pid is never hit). Timers drive everything
// else. One thread keeps the fault run's own CPU cost small and its schedule
// replayable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faults/output_digest.h"
#include "proc/process.h"

namespace faults {

// Every run starts in a session of its own, so that a signal it sends to its
// process group reaches no one else, and in `working_directory`, so that
// what it writes there stays out of the invoker's.
struct RunRequest {
  std::vector<std::string> argv;          // argv[0] is the program's absolute path
  std::vector<std::string> environment;   // "NAME=value", the whole environment
  std::string working_directory;
  std::optional<std::string> input;       // none: /dev/null
  std::optional<int> descriptor_limit;    // RLIMIT_NOFILE for this run only
  std::shared_ptr<OutputSink> output;     // takes standard output as it arrives
  std::size_t error_limit = 64 * 1024;    // standard error kept; more ends the run
};

struct RunResult {
  proc::ExitStatus status;
  std::string standard_error;
  // It printed more than its sink or the error limit takes, and was killed.
  bool output_overflow = false;
  bool error_overflow = false;
  Clock::time_point started;
  Clock::time_point ended;  // when it was reaped
  std::optional<Clock::time_point> first_output;
  bool streams_held_open = false;  // something it left behind kept its streams open
  bool failed_to_start = false;    // the text of the failure is in standard_error
};

using RunHandle = std::size_t;

class RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Starts a run. `on_end` is called once, from the loop, when the run was
  // reaped and its streams closed. `on_first_output` when its standard output
  // first holds bytes.
  RunHandle start(RunRequest request, std::function<void(const RunResult&)> on_end,
                  std::function<void()> on_first_output = {});

  // Sends `signal`; false when the run has already been reaped.
  bool signal(RunHandle run, int signal);
  bool running(RunHandle run) const;
  std::size_t running_count() const { return runs_.size(); }

  // Calls `action` from the loop once `delay` has passed.
  void after(Clock::duration delay, std::function<void()> action);

  // Runs until `done` holds (checked after every event) or `deadline` passes.
  void run_until(const std::function<bool()>& done, Clock::time_point deadline);

  // Kills every run still going and waits for each to be reaped.
  void kill_all();

 private:
  struct Run;
  void handle_event(std::uint64_t key);
  void read_stream(Run& run, int which);
  void close_stream(Run& run, int which);
  bool send_signal(Run& run, int signal);
  void check_exit(Run& run);
  void finish_if_done(RunHandle handle);
  void fire_due_timers();
  int next_timeout_ms() const;

  int epoll_ = -1;
  RunHandle next_handle_ = 1;
  std::map<RunHandle, std::unique_ptr<Run>> runs_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
};

}  // namespace faults
